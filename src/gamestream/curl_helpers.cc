// The web interface's downloads (cover art) and URL helpers over libcurl.
#include "src/gamestream/host_creds.h"

#include "src/core/file_utils.h"
#include "src/core/logging.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace http {

namespace {

// These deleters let unique_ptr release libcurl's objects on each early return; each kind has its
// own release function.
struct easy_free_t {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct url_free_t {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct curl_text_free_t {
  void operator()(char *text) const { curl_free(text); }
};

// The body so far, refusing more than the cap.
struct body_t {
  std::string bytes;
  std::size_t cap = 0;
};

// libcurl's write callback, called once per chunk. With a cap of 10 and 8 bytes held, a chunk of 2
// is kept and a chunk of 3 returns 0, which libcurl takes as a write error.
std::size_t keep_body(char *data, std::size_t size, std::size_t count, void *user) {
  auto &body = *static_cast<body_t *>(user);
  const auto n = size * count;
  if (body.bytes.size() + n > body.cap) {
    return 0;  // aborts the transfer
  }
  body.bytes.append(data, n);
  return n;
}

constexpr std::string_view png_signature{"\x89PNG\r\n\x1a\n", 8};

} // namespace

// The body is gathered in memory and written only after the transfer and the signature check
// succeed, so a failed download leaves an existing file as it was.
bool download_file(const std::string &url, const std::string &file, long ssl_version,
                   const download_limits_t &limits) {
  std::unique_ptr<CURL, easy_free_t> curl(curl_easy_init());
  if (!curl) {
    BOOST_LOG(logging::error) << "Couldn't create CURL instance";
    return false;
  }
  body_t body{{}, limits.max_bytes};
  const auto handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, ssl_version);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Any other scheme, such as http or file, fails in curl_easy_perform.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // Turns HTTP statuses of 400 and above into errors, so an error page is not taken for the image.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  // This stops a transfer whose announced size is too large; keep_body covers a server that
  // announces none.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  if (!limits.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    BOOST_LOG(logging::error) << "Couldn't download [" << url << ", code:" << static_cast<int>(code) << "]";
    return false;
  }
  // compare shortens its range to the body's length, so an empty or short body is simply unequal.
  if (body.bytes.compare(0, png_signature.size(), png_signature) != 0) {
    BOOST_LOG(logging::error) << "Couldn't download [" << url << "]: not a PNG image";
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
  return files::write_private(file.c_str(), body.bytes) == 0;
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
  // libcurl allocated this text, so it gets an owner before the returned string is copied from it.
  std::unique_ptr<char, curl_text_free_t> owned(host);
  return owned.get();
}

} // namespace http
