// The web interface's downloads (cover art) and URL helpers over libcurl.
#include "src/gamestream/host_creds.h"

#include "src/file_utils.h"
#include "src/logging.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace http {

namespace {

struct easy_free_t {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct url_free_t {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct file_close_t {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
struct curl_text_free_t {
  void operator()(char *text) const { curl_free(text); }
};

std::size_t write_to_file(char *data, std::size_t size, std::size_t count, void *file) {
  return std::fwrite(data, size, count, static_cast<std::FILE *>(file));
}

} // namespace

bool download_file(const std::string &url, const std::string &file, long ssl_version) {
  std::unique_ptr<CURL, easy_free_t> curl(curl_easy_init());
  if (!curl) {
    BOOST_LOG(logging::error) << "Couldn't create CURL instance";
    return false;
  }
  const auto dir = files::parent_directory(file);
  try {
    if (!dir.empty()) {
      files::ensure_directory(dir);
    }
  } catch (const std::exception &) {
    BOOST_LOG(logging::error) << "Couldn't create directory [" << dir << "]";
    return false;
  }
  std::unique_ptr<std::FILE, file_close_t> out(std::fopen(file.c_str(), "wb"));
  if (!out) {
    BOOST_LOG(logging::error) << "Couldn't open [" << file << "]";
    return false;
  }
  curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, ssl_version);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    BOOST_LOG(logging::error) << "Couldn't download [" << url << ", code:" << static_cast<int>(code) << "]";
  }
  return code == CURLE_OK;
}

std::string url_escape(const std::string &text) {
  std::unique_ptr<char, curl_text_free_t> escaped(
    curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string url_get_host(const std::string &url) {
  std::unique_ptr<CURLU, url_free_t> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char *host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
    return {};
  }
  std::unique_ptr<char, curl_text_free_t> owned(host);
  return owned.get();
}

} // namespace http
