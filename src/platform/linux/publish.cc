/*
 * Announces a TCP service on the local network through the Avahi client library. start() creates
 * the poll object, the name and the client, then runs the poll loop on its own thread, where the
 * callbacks carry on. Once the client is running, the service is added to an entry group and
 * committed; the group's callback then reports success, or picks another name and tries again.
 * Errors without a retry quit the loop, and destroying the returned deinit_t quits and joins it.
 */
#include "src/platform/linux/publish.h"

#include "src/config/platf_host.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/net/net.h"
#include "src/platform/linux/runtime/avahi_libraries.h"

#include <memory>

namespace platf::publish {

namespace {

constexpr const char *service_type = "_nvstream._tcp";

struct poll_free_t {
  void operator()(avahi::SimplePoll *poll) const { avahi::avahi_simple_poll_free(poll); }
};
struct client_free_t {
  void operator()(avahi::Client *client) const { avahi::avahi_client_free(client); }
};
// Strings made by Avahi have to go back to its own allocator.
struct name_free_t {
  void operator()(char *name) const { avahi::avahi_free(name); }
};

// Released at process exit in reverse order: the name, the client, the poll.
// Touched only by start() and the callbacks, which run one after the other
// (the first inside avahi_client_new, the rest on the loop thread).
std::unique_ptr<avahi::SimplePoll, poll_free_t> poll;
// Declared after the poll object so that it is freed first; the client still uses the poll.
std::unique_ptr<avahi::Client, client_free_t> client;
std::unique_ptr<char, name_free_t> name;
// Freed by Avahi together with the client.
avahi::EntryGroup *group = nullptr;

const char *error_text(int error) {
  return avahi::avahi_strerror(error);
}

// Makes avahi_simple_poll_loop return, which ends the loop thread; it is not started again from
// here.
void quit_loop() {
  avahi::avahi_simple_poll_quit(poll.get());
}

void rename_service() {
  // The new name is built from the old one, for example "Host #2" from "Host"; reset() frees the
  // old string only after the call has returned.
  name.reset(avahi::avahi_alternative_service_name(name.get()));
}

// Declared ahead because it and entry_group_callback refer to each other.
void create_services(avahi::Client *c);

void entry_group_callback(avahi::EntryGroup *g, AvahiEntryGroupState state, void *) {
  // Runs before avahi_entry_group_new has returned, too.
  group = g;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      BOOST_LOG(logging::info) << "Avahi service " << name.get() << " successfully established.";
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // The daemon withdrew the group's entries: it is empty again.
      rename_service();
      BOOST_LOG(logging::info) << "Avahi service name collision, renaming service to " << name.get();
      create_services(avahi::avahi_entry_group_get_client(g));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      BOOST_LOG(logging::error) << "Avahi entry group failure: "
                                << error_text(avahi::avahi_client_errno(avahi::avahi_entry_group_get_client(g)));
      quit_loop();
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

// A group that already has entries is left alone, so a repeated running state adds no second
// service. After a reset the group is empty, and the service is added under the current name.
void create_services(avahi::Client *c) {
  if (!group) {
    group = avahi::avahi_entry_group_new(c, entry_group_callback, nullptr);
    if (!group) {
      BOOST_LOG(logging::error) << "avahi::entry_group_new() failed: " << error_text(avahi::avahi_client_errno(c));
      quit_loop();
      return;
    }
  }
  if (!avahi::avahi_entry_group_is_empty(group)) {
    return;
  }
  BOOST_LOG(logging::info) << "Adding avahi service " << name.get();
  // The unspecified interface and protocol announce it on all of them, and the null domain and
  // host take the daemon's defaults. The last null pointer ends the variable list of TXT strings,
  // which is empty here.
  const int result = avahi::avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          static_cast<AvahiPublishFlags>(0), name.get(),
                                                          service_type, nullptr, nullptr,
                                                          net::port_from_offset(0), static_cast<char *>(nullptr));
  // A collision reported at once is with a service on this same host; one found on the network
  // arrives in entry_group_callback. The reset empties the group, so the retry passes the check
  // above.
  if (result == AVAHI_ERR_COLLISION) {
    rename_service();
    BOOST_LOG(logging::info) << "Service name collision, renaming service to " << name.get();
    avahi::avahi_entry_group_reset(group);
    create_services(c);
    return;
  }
  if (result < 0) {
    BOOST_LOG(logging::error) << "Failed to add " << service_type << " service: " << error_text(result);
    quit_loop();
    return;
  }
  // Nothing is announced before the commit, and its outcome arrives later in entry_group_callback.
  const int committed = avahi::avahi_entry_group_commit(group);
  if (committed < 0) {
    BOOST_LOG(logging::error) << "Failed to commit entry group: " << error_text(committed);
    quit_loop();
  }
}

void client_callback(avahi::Client *c, AvahiClientState state, void *) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // The stored client may not be set yet: this can run inside avahi_client_new.
      create_services(c);
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // Added again once the client is running.
      if (group) {
        avahi::avahi_entry_group_reset(group);
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      BOOST_LOG(logging::error) << "Client failure: " << error_text(avahi::avahi_client_errno(c));
      quit_loop();
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

} // namespace

// The loop must be told to quit before the join, which would otherwise wait for a loop that keeps
// running. Joining here also ends the thread's use of the poll and client before they are freed at
// process exit.
deinit_t::~deinit_t() {
  if (avahi::avahi_simple_poll_quit && poll) {
    quit_loop();
  }
  if (loop_.joinable()) {
    loop_.join();
  }
}

std::unique_ptr<platf::deinit_t> start() {
  if (avahi::init_client() != 0) {
    return {};
  }
  poll.reset(avahi::avahi_simple_poll_new());
  if (!poll) {
    BOOST_LOG(logging::error) << "Failed to create simple poll object.";
    return {};
  }
  // Has to be set before the client is created: the callback can run inside avahi_client_new and
  // already needs the name.
  name.reset(avahi::avahi_strdup(net::mdns_instance_name(platf::get_host_name()).c_str()));

  int error = 0;
  client.reset(avahi::avahi_client_new(avahi::avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                                       client_callback, nullptr, &error));
  if (!client) {
    BOOST_LOG(logging::error) << "Failed to create client: " << error_text(error);
    return {};
  }
  // Started only after the client exists, so the callbacks made during its creation do not overlap
  // with those on this thread.
  std::thread loop([] {
    host_threads::name_this_thread("vt-avahi");
    avahi::avahi_simple_poll_loop(poll.get());
  });
  return std::make_unique<deinit_t>(std::move(loop));
}

} // namespace platf::publish
