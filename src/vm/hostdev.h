// Reading PCI host devices out of a libvirt domain definition.
#pragma once

#include <string>

namespace vm {

struct hostdev_match_t {
  bool parsed = false;  // the XML and the address could be read
  bool found = false;   // a PCI host device of the domain has that address
};

// Looks through the domain's <devices> for a <hostdev mode='subsystem'
// type='pci'> whose source address equals `pci_address` (domain:bus:slot.function,
// hexadecimal; libvirt writes the attributes with a 0x prefix). An empty
// address reads as parsed, not found.
hostdev_match_t parse_hostdev_addresses(const std::string &domain_xml, const std::string &pci_address);

} // namespace vm
