/*
 * Wraps libvirt's C interface for the VM side: one-time set-up, the last error and a domain's XML
 * as std::string, and deleters that accept null. init_libvirt() belongs before the first
 * connection, since until then libvirt prints its errors to stderr itself.
 */
#include "src/vm/libvirt_util.h"

#include <cstdlib>
#include <mutex>

namespace vm {

namespace {

// libvirt prints every error to stderr unless told otherwise.
void keep_quiet(void *, virErrorPtr) {}

} // namespace

void init_libvirt() {
  static std::once_flag once;
  std::call_once(once, [] {
    virInitialize();
    virSetErrorFunc(nullptr, keep_quiet);
  });
}

std::string libvirt_error_or(const char *fallback) {
  const virError *error = virGetLastError();
  // An error without text counts as none, so a caller gets words to show as long as its fallback
  // has some.
  if (error && error->message && *error->message) {
    return error->message;
  }
  return fallback;
}

std::string domain_xml(virDomainPtr domain, unsigned int flags) {
  char *xml = virDomainGetXMLDesc(domain, flags);
  if (!xml) {
    return {};
  }
  std::string text(xml);
  // The caller owns the buffer libvirt returns, so it is copied first and then freed.
  std::free(xml);
  return text;
}

void connection_closer_t::operator()(_virConnect *conn) const {
  if (conn) {
    virConnectClose(conn);
  }
}

void domain_releaser_t::operator()(_virDomain *domain) const {
  if (domain) {
    virDomainFree(domain);
  }
}

} // namespace vm
