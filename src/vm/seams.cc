/*
 * Keeps one set of values for the whole process, made on first use and read by the accessors
 * through current(). set_for_test overwrites that same object without a lock, so references handed
 * out earlier see the new values.
 */
#include "src/vm/seams.h"

#include <cstdlib>
#include <optional>

#ifndef VT_TEST_SEAMS
#define VT_TEST_SEAMS 0
#endif

namespace vm::seams {

namespace {

values_t from_environment() {
  values_t v;
#if VT_TEST_SEAMS
  auto take = [](const char *name, std::string &field) {
    // A variable that is set but empty counts as unset and leaves the default in place.
    if (const char *value = std::getenv(name); value && *value) {
      field = value;
    }
  };
  take("VANTOREL_VM_LIBVIRT_URI", v.libvirt_uri);
  take("VANTOREL_VM_TEST_ROOT", v.test_root);
  take("VANTOREL_VM_DOMAIN_TYPE", v.domain_type);
  // "/tmp/root/" + "/sys" keeps one slash between them.
  while (v.test_root.size() > 1 && v.test_root.back() == '/') {
    v.test_root.pop_back();
  }
#endif
  return v;
}

values_t &current() {
  static values_t v = from_environment();
  return v;
}

} // namespace

bool enabled() {
  return VT_TEST_SEAMS != 0;
}

const values_t &values() {
  return current();
}

const std::string &libvirt_uri() {
  return current().libvirt_uri;
}

const std::string &domain_type() {
  return current().domain_type;
}

std::string host_path(std::string_view absolute) {
  // The parts are simply joined, so the path must bring its own leading slash: "/tmp/root" and
  // "/sys" give "/tmp/root/sys".
  return current().test_root + std::string(absolute);
}

void set_for_test(values_t values) {
  while (values.test_root.size() > 1 && values.test_root.back() == '/') {
    values.test_root.pop_back();
  }
  current() = std::move(values);
}

} // namespace vm::seams
