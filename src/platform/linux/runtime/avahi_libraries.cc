/*
 * Fills the avahi namespace's function pointers from two shared libraries opened at run time. Both
 * entry points hand their library names and slot list to one helper, which remembers the handle
 * and the outcome in a file-level record, so a finished table costs one flag test on later calls.
 * The client entry point goes through the common one first, and a failure there ends it before the
 * client library is opened.
 */
#include "src/platform/linux/runtime/avahi_libraries.h"

#include "src/platform/linux/runtime/loader.h"

#include <vector>

namespace avahi {

namespace {

// A handle without the flag means that the library opened but a symbol was missing.
struct table_t {
  void *handle = nullptr;
  bool loaded = false;
};

table_t common_table, client_table;

// Opens the library once and resolves every slot, all or nothing.
int load_table(table_t &table, const std::vector<const char *> &names,
               const std::vector<platf::function_slot_t> &funcs) {
  if (table.loaded) {
    return 0;
  }
  // A handle kept from a failed call is used again, so a retry only repeats the symbol lookup.
  if (!table.handle) {
    table.handle = platf::load_library(names);
    if (!table.handle) {
      return -1;
    }
  }
  // The slots are the public pointers themselves: those found before a failure stay set, so
  // usability is told by the result, not by a single pointer.
  if (platf::load_functions(table.handle, funcs, true) != 0) {
    return -1;
  }
  table.loaded = true;
  return 0;
}

} // namespace

int init_common() {
  // Inside this namespace the unqualified names mean the pointer variables, not the library
  // functions they are named after.
  return load_table(common_table, {"libavahi-common.so.3", "libavahi-common.so"},
                    {
                      platf::function_slot(avahi_alternative_service_name, "avahi_alternative_service_name"),
                      platf::function_slot(avahi_free, "avahi_free"),
                      platf::function_slot(avahi_strdup, "avahi_strdup"),
                      platf::function_slot(avahi_strerror, "avahi_strerror"),
                      platf::function_slot(avahi_simple_poll_get, "avahi_simple_poll_get"),
                      platf::function_slot(avahi_simple_poll_loop, "avahi_simple_poll_loop"),
                      platf::function_slot(avahi_simple_poll_quit, "avahi_simple_poll_quit"),
                      platf::function_slot(avahi_simple_poll_new, "avahi_simple_poll_new"),
                      platf::function_slot(avahi_simple_poll_free, "avahi_simple_poll_free"),
                    });
}

int init_client() {
  if (init_common() != 0) {
    return -1;
  }
  return load_table(client_table, {"libavahi-client.so.3", "libavahi-client.so"},
                    {
                      platf::function_slot(avahi_client_new, "avahi_client_new"),
                      platf::function_slot(avahi_client_free, "avahi_client_free"),
                      platf::function_slot(avahi_entry_group_get_client, "avahi_entry_group_get_client"),
                      platf::function_slot(avahi_entry_group_new, "avahi_entry_group_new"),
                      platf::function_slot(avahi_entry_group_add_service, "avahi_entry_group_add_service"),
                      platf::function_slot(avahi_entry_group_is_empty, "avahi_entry_group_is_empty"),
                      platf::function_slot(avahi_entry_group_reset, "avahi_entry_group_reset"),
                      platf::function_slot(avahi_entry_group_commit, "avahi_entry_group_commit"),
                      platf::function_slot(avahi_client_errno, "avahi_client_errno"),
                    });
}

} // namespace avahi
