// POST /api/covers/upload: a cover image for the application list, given in
// the body (Base64) or downloaded from the cover-art host. A download runs on
// a worker thread of its own and answers from there, so that a slow server
// never holds the web server's thread; one download runs at a time.
#include "src/webui/handlers.h"

#include "src/config/config.h"
#include "src/config/platf_host.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/gamestream/host_creds.h"
#include "src/webui/admission.h"
#include "src/webui/confighttp.h"

#include <curl/curl.h>
#include <climits>

#include <mutex>
#include <thread>

namespace confighttp {

namespace {

std::mutex downloads_mutex;
std::thread download_thread;  // guarded by downloads_mutex
bool downloading = false;     // guarded by downloads_mutex
http::download_limits_t download_limits;  // guarded by downloads_mutex
cover_worker_hooks_t worker_hooks;        // guarded by downloads_mutex

// What a download needs of the settings above, copied under the lock when it
// starts so that the worker reads nothing another thread may change.
struct download_job_t {
  std::string url;
  std::string path;
  http::download_limits_t limits;
  std::function<bool(const std::string &, const std::string &)> download;
};

void download_cover(const response_ptr &response, const request_ptr &request, const download_job_t &job) {
  const auto &[url, path, limits, download] = job;
  const bool fetched = download ? download(url, path) : http::download_file(url, path, CURL_SSLVERSION_TLSv1_2, limits);
  if (fetched) {
    reply_json(response, {{"status", true}, {"path", path}});
  } else {
    reply_error(response, request, "Failed to download cover");
  }
}

// The worker's body: whatever goes wrong in it is this upload's failure, never
// the host's end, and the next download may start once it returns.
void run_download(const response_ptr &response, const request_ptr &request, const download_job_t &job) noexcept {
  try {
    download_cover(response, request, job);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "UploadCover: " << e.what();
    try {
      reply_error(response, request, "Failed to download cover");
    } catch (...) {
      // The client is gone: nothing to answer.
    }
  } catch (...) {
    BOOST_LOG(logging::warning) << "UploadCover: the download failed";
    try {
      reply_error(response, request, "Failed to download cover");
    } catch (...) {
    }
  }
  std::lock_guard done(downloads_mutex);
  downloading = false;
}

enum class start_e { started, busy, failed };

// Starts the download on the worker, one at a time.
start_e start_download(response_ptr response, request_ptr request, std::string url, std::string path) {
  std::lock_guard lock(downloads_mutex);
  if (downloading) {
    return start_e::busy;
  }
  if (download_thread.joinable()) {
    download_thread.join();  // already finished: downloading is false
  }
  std::function<void()> work = [response = std::move(response), request = std::move(request),
                                 job = download_job_t {std::move(url), std::move(path), download_limits,
                                                       worker_hooks.download}] {
    run_download(response, request, job);
  };
  try {
    download_thread =
      worker_hooks.start_thread ? worker_hooks.start_thread(std::move(work)) : std::thread(std::move(work));
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "UploadCover: couldn't start the download: " << e.what();
    return start_e::failed;
  }
  downloading = true;
  return start_e::started;
}

std::string covers_directory() {
  const auto dir = (platf::config_directory() / "covers").string() + "/";
  try {
    files::ensure_directory(dir);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "UploadCover: " << e.what();
  }
  return dir;
}

void upload(const response_ptr &response, const request_ptr &request) {
  const auto body = nlohmann::json::parse(request->content());
  const auto key = body.value("key", std::string());
  if (key.empty()) {
    reply_error(response, request, "Cover key is required");
    return;
  }
  const auto url = body.value("url", std::string());
  // Escaped, the key cannot leave the directory.
  const auto name = http::url_escape(key) + ".png";
  if (name.size() > NAME_MAX) {
    reply_error(response, request, "Failed to save cover");
    return;
  }
  const auto path = covers_directory() + name;
  if (url.empty()) {
    const auto content = base64_decode(body.value("data", std::string())).value_or(std::string());
    if (files::write_private(path.c_str(), content) != 0) {
      reply_error(response, request, "Failed to save cover");
      return;
    }
    reply_json(response, {{"status", true}, {"path", path}});
    return;
  }
  const auto &allowed = config::nvhttp.cover_art_host;
  if (http::url_get_host(url) != allowed) {
    reply_error(response, request, "Only " + allowed + " is allowed");
    return;
  }
  switch (start_download(response, request, url, path)) {
    case start_e::started: break;
    case start_e::busy: reply_error(response, request, "Another cover download is running"); break;
    case start_e::failed: reply_error(response, request, "Failed to download cover"); break;
  }
}

} // namespace

void set_cover_download_limits(http::download_limits_t limits) {
  std::lock_guard lock(downloads_mutex);
  download_limits = std::move(limits);
}

void set_cover_worker_hooks_for_test(cover_worker_hooks_t hooks) {
  std::lock_guard lock(downloads_mutex);
  worker_hooks = std::move(hooks);
}

void finish_cover_downloads() {
  std::thread finishing;
  {
    std::lock_guard lock(downloads_mutex);
    finishing = std::move(download_thread);
  }
  if (finishing.joinable()) {
    finishing.join();
  }
}

void api_covers_upload(response_ptr response, request_ptr request) {
  if (!require_content_type(response, request, "application/json") || !check_web_auth(response, request)) {
    return;
  }
  try {
    upload(response, request);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "UploadCover: " << e.what();
    reply_error(response, request, e.what());
  }
}

} // namespace confighttp
