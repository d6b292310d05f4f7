/*
 * Looks for one PCI address among the passthrough devices of a domain's XML. The wanted address
 * and the address attributes in the XML go through the same hexadecimal reader, so they are
 * compared as numbers and "0x01" equals "1". The search ends at the first full match, or at an
 * attribute that is no number.
 */
#include "src/vm/hostdev.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>

namespace pt = boost::property_tree;

namespace vm {

namespace {

// Expects a character that isxdigit accepted: 'F' is lowered to 'f' and gives 5 + 10 = 15.
int digit_value(char c) {
  return c <= '9' ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

enum class number_e { whole, partial, none };

struct hex_t {
  number_e kind = number_e::none;
  std::uint64_t value = 0;
};

// A hexadecimal number with an optional 0x: `whole` when the text is nothing
// else, `partial` when digits start it but more follows, `none` when it does
// not start with a digit at all.
hex_t read_hex(std::string_view text) {
  // A bare "0x" keeps its prefix and reads as 0 followed by x, so it is `partial`; "0xg" loses it
  // and is `none`.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  hex_t out;
  std::size_t i = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Checked before multiplying, so the value cannot wrap; leading zeros never trip it.
    if (out.value > (UINT64_MAX >> 4)) {
      return {number_e::partial, 0};  // too long to be an address part
    }
    out.value = out.value * 16 + static_cast<std::uint64_t>(digit_value(text[i]));
  }
  out.kind = i == 0 ? number_e::none : i == text.size() ? number_e::whole : number_e::partial;
  return out;
}

// domain:bus:slot.function, each part hexadecimal in its entirety.
std::optional<std::array<std::uint64_t, 4>> split_address(const std::string &address) {
  // A missing separator carries npos through to `dot`, so one test covers all three.
  const auto colon1 = address.find(':');
  const auto colon2 = colon1 == std::string::npos ? colon1 : address.find(':', colon1 + 1);
  const auto dot = colon2 == std::string::npos ? colon2 : address.find('.', colon2 + 1);
  if (dot == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view text(address);
  // "0000:01:00.0" gives 0, 1, 0, 0. A surplus colon or dot stays inside a part, which then is not
  // `whole`.
  const std::array<std::string_view, 4> parts{text.substr(0, colon1), text.substr(colon1 + 1, colon2 - colon1 - 1),
                                              text.substr(colon2 + 1, dot - colon2 - 1), text.substr(dot + 1)};
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = read_hex(parts[i]);
    if (part.kind != number_e::whole) {
      return std::nullopt;
    }
    numbers[i] = part.value;
  }
  return numbers;
}

} // namespace

hostdev_match_t parse_hostdev_addresses(const std::string &domain_xml, const std::string &pci_address) {
  pt::ptree tree;
  try {
    std::istringstream in(domain_xml);
    pt::read_xml(in, tree);
  } catch (const pt::ptree_error &) {
    return {};
  }
  const auto devices = tree.get_child_optional("domain.devices");
  if (!devices) {
    return {};
  }
  // Must precede split_address, which rejects an empty string.
  if (pci_address.empty()) {
    return {true, false};
  }
  const auto wanted = split_address(pci_address);
  if (!wanted) {
    return {};
  }
  for (const auto &[tag, hostdev] : *devices) {
    if (tag != "hostdev" || hostdev.get("<xmlattr>.type", "") != "pci" ||
        hostdev.get("<xmlattr>.mode", "") != "subsystem") {
      continue;
    }
    const auto address = hostdev.get_child_optional("source.address.<xmlattr>");
    if (!address) {
      continue;
    }
    // A mismatch does not end the loop: a later attribute may still prove unreadable and void the
    // whole result.
    bool matches = true;
    std::size_t i = 0;
    // Same order as the parts in `wanted`, which `i` indexes.
    for (const char *name : {"domain", "bus", "slot", "function"}) {
      const auto text = address->get_optional<std::string>(name);
      // An absent or empty attribute only rules out this device.
      if (!text || text->empty()) {
        matches = false;
      } else {
        const auto part = read_hex(*text);
        if (part.kind == number_e::none) {
          return {};  // not a number at all: this definition cannot be read
        }
        matches = matches && part.kind == number_e::whole && part.value == (*wanted)[i];
      }
      ++i;
    }
    if (matches) {
      return {true, true};
    }
  }
  return {true, false};
}

} // namespace vm
