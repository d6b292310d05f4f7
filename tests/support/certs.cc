/*
 * Names the certificate and key files of a pair and has the openssl program write them, returning
 * its error text or, on success, an empty string.
 */
#include "support/certs.h"

#include "support/child_process.h"

#include <chrono>

namespace vt::test {

key_pair_t key_pair_paths(const std::filesystem::path &dir, const std::string &name) {
  return {(dir / (name + ".pem")).string(), (dir / (name + "-key.pem")).string()};
}

std::string make_self_signed(const key_pair_t &pair, const std::string &common_name) {
  child_process_t openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + common_name,
                           "-keyout", pair.key, "-out", pair.cert});
  const auto end = openssl.wait(std::chrono::seconds(120));
  if (!end || end->code != 0) {
    const auto err = openssl.err();
    // A time-out may leave no error text, and an empty result would read as success.
    return err.empty() ? std::string("openssl req did not succeed") : err;
  }
  return {};
}

} // namespace vt::test
