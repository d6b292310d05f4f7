// The documents the VM manager hands to libvirt for a new VM (its domain and
// the fallback NAT network), and the few text edits it makes to a domain's
// stored definition. Pure functions of their arguments; no libvirt here.
#pragma once

#include "src/vm/vm_types.h"

#include <string>
#include <string_view>

namespace vm {

// XML's five predefined entities for & < > ' ".
std::string xml_escape(std::string_view text);

// The VM name rule: an ASCII letter or digit, then letters, digits, ".", "_"
// and "-". Names that a shell or virsh could read as an option never pass.
bool vm_name_valid(std::string_view name);

struct domain_options_t {
  std::string domain_type = "kvm";
  bool amd_host = false;          // the topoext CPU feature
  bool topology_clusters = true;  // libvirt 10.1 and later know the attribute
};

// The domain of a new VM: UEFI on q35, the request's disk (and ISO when one is
// given), a NAT interface on the request's bridge, VNC on 127.0.0.1, PulseAudio
// sound and an emulated TPM. Every text value is escaped; an empty UUID
// writes no uuid element, so that libvirt makes one.
std::string domain_definition_xml(const vm_create_request_t &request, const domain_options_t &options);

// The fallback NAT network: the name, a bridge, 192.168.122.1/24 with DHCP.
std::string network_definition_xml(const std::string &name, const std::string &bridge);

// True when the first line of /proc/cpuinfo's text that holds "vendor_id"
// also holds "AuthenticAMD".
bool cpuinfo_is_amd(std::string_view cpuinfo);
// The same of the host's /proc/cpuinfo; false when it cannot be read.
bool host_cpu_is_amd();

// The definition without any "<hostdev" ... "</hostdev>" block; the text
// between blocks stays. An unclosed "<hostdev" and the rest after it stay.
std::string without_hostdevs(std::string_view xml);

// The network of the first "<source network='...'" in the definition;
// empty when there is none.
std::string first_source_network(std::string_view xml);

// The definition with the first "<source network='from'/>" pointed at `to`;
// empty when that text is not there.
std::string repoint_network(std::string_view xml, const std::string &from, const std::string &to);

} // namespace vm
