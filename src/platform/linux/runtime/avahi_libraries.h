// The Avahi common and client libraries, opened at run time: a host without
// Avahi runs normally, only unannounced. Avahi's headers give the types and
// the signatures; nothing links against the libraries.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>

namespace avahi {

using SimplePoll = ::AvahiSimplePoll;
using Client = ::AvahiClient;
using EntryGroup = ::AvahiEntryGroup;

// From the common library ("libavahi-common.so.3").
inline decltype(&::avahi_alternative_service_name) avahi_alternative_service_name = nullptr;
inline decltype(&::avahi_free) avahi_free = nullptr;
inline decltype(&::avahi_strdup) avahi_strdup = nullptr;
inline decltype(&::avahi_strerror) avahi_strerror = nullptr;
inline decltype(&::avahi_simple_poll_get) avahi_simple_poll_get = nullptr;
inline decltype(&::avahi_simple_poll_loop) avahi_simple_poll_loop = nullptr;
inline decltype(&::avahi_simple_poll_quit) avahi_simple_poll_quit = nullptr;
inline decltype(&::avahi_simple_poll_new) avahi_simple_poll_new = nullptr;
inline decltype(&::avahi_simple_poll_free) avahi_simple_poll_free = nullptr;

// From the client library ("libavahi-client.so.3").
inline decltype(&::avahi_client_new) avahi_client_new = nullptr;
inline decltype(&::avahi_client_free) avahi_client_free = nullptr;
inline decltype(&::avahi_entry_group_get_client) avahi_entry_group_get_client = nullptr;
inline decltype(&::avahi_entry_group_new) avahi_entry_group_new = nullptr;
inline decltype(&::avahi_entry_group_add_service) avahi_entry_group_add_service = nullptr;
inline decltype(&::avahi_entry_group_is_empty) avahi_entry_group_is_empty = nullptr;
inline decltype(&::avahi_entry_group_reset) avahi_entry_group_reset = nullptr;
inline decltype(&::avahi_entry_group_commit) avahi_entry_group_commit = nullptr;
inline decltype(&::avahi_client_errno) avahi_client_errno = nullptr;

// 0 when the common table is usable, -1 otherwise. Loads at most once per
// process; a table with a missing symbol is resolved again on the next call.
int init_common();
// 0 when both tables are usable (the common one first), -1 otherwise.
int init_client();

} // namespace avahi
