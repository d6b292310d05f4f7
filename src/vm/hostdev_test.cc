// PCI host devices read out of domain definitions.
#include "src/vm/hostdev.h"

#include <gtest/gtest.h>

namespace {

// Puts a plain disk ahead of `devices`, so the <devices> element is there and not empty even for
// "". The rows about a missing element or broken XML write their text by hand instead.
std::string domain_with(const std::string &devices) {
  return "<domain type='kvm'><name>g</name><devices><disk type='file' device='disk'/>" + devices +
         "</devices></domain>";
}

// The four values go into the attributes as they come, so a row can pass "", "3z" or "zz" just as
// well as a number.
std::string pci_hostdev(const std::string &domain, const std::string &bus, const std::string &slot,
                        const std::string &function, const std::string &extra = "") {
  return "<hostdev mode='subsystem' type='pci' managed='yes'" + extra + "><source><address domain='" + domain +
         "' bus='" + bus + "' slot='" + slot + "' function='" + function + "'/></source></hostdev>";
}

// Keeps the two result fields apart. An attribute that is missing, empty or only partly numeric
// ("3z") makes that one device no match and leaves `parsed` true. An attribute with no number in
// it ("zz") fails the whole reading, although the device after it has the wanted address.
TEST(Hostdev, AddressesTable) {
  const auto gpu = pci_hostdev("0x0000", "0x03", "0x00", "0x0");
  const auto audio = pci_hostdev("0x0000", "0x03", "0x00", "0x1");
  struct row_t {
    const char *name;
    std::string xml;
    std::string address;
    bool parsed, found;
  };
  // Addresses compare as numbers, not as text: "3" equals "03" and "0x0A" equals "0a". The audio
  // device differs from the wanted one in the function alone, 1 against 0, and that is enough for
  // no match. "0000:03:00" has no function part and is not read, unlike the empty address.
  const row_t rows[] = {
    {"libvirt's 0x form", domain_with(gpu), "0000:03:00.0", true, true},
    {"second of two", domain_with(audio + gpu), "0000:03:00.0", true, true},
    {"only the audio function", domain_with(audio), "0000:03:00.0", true, false},
    {"without prefixes", domain_with(pci_hostdev("0", "3", "0", "0")), "0000:03:00.0", true, true},
    {"the address with prefixes", domain_with(gpu), "0x0000:0x03:0x00.0x0", true, true},
    {"upper-case digits", domain_with(pci_hostdev("0x0000", "0x0A", "0x00", "0x0")), "0000:0a:00.0", true, true},
    {"no hostdev", domain_with(""), "0000:03:00.0", true, false},
    {"empty address", domain_with(gpu), "", true, false},
    {"a USB host device", domain_with("<hostdev mode='subsystem' type='usb'><source><address bus='3' device='0'/>"
                                      "</source></hostdev>"),
     "0000:03:00.0", true, false},
    {"mode capabilities", domain_with("<hostdev mode='capabilities' type='pci'><source><address domain='0' bus='3' "
                                      "slot='0' function='0'/></source></hostdev>"),
     "0000:03:00.0", true, false},
    {"a missing attribute", domain_with("<hostdev mode='subsystem' type='pci'><source><address domain='0' bus='3' "
                                        "slot='0'/></source></hostdev>"),
     "0000:03:00.0", true, false},
    {"an empty attribute", domain_with(pci_hostdev("0", "3", "", "0")), "0000:03:00.0", true, false},
    {"a partly numeric attribute", domain_with(pci_hostdev("0", "3z", "0", "0")), "0000:03:00.0", true, false},
    {"an attribute that is no number", domain_with(pci_hostdev("0", "zz", "0", "0") + gpu), "0000:03:00.0", false,
     false},
    {"an address that is no address", domain_with(gpu), "0000:03:00", false, false},
    {"an address with text in it", domain_with(gpu), "0000:0g:00.0", false, false},
    {"no devices element", "<domain><name>g</name></domain>", "0000:03:00.0", false, false},
    {"not XML", "<domain><devices>", "0000:03:00.0", false, false},
    {"empty text", "", "0000:03:00.0", false, false},
  };
  for (const auto &row : rows) {
    // The expectations below print bare booleans; the trace adds which row they belong to.
    SCOPED_TRACE(row.name);
    const auto match = vm::parse_hostdev_addresses(row.xml, row.address);
    EXPECT_EQ(match.parsed, row.parsed);
    EXPECT_EQ(match.found, row.found);
  }
}

} // namespace
