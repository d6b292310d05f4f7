/*
 * Builds libvirt's domain and network definitions as text and edits existing definitions by plain
 * string search. A writer_t collects indented lines while the write_ helpers each add one section,
 * and the attr and element helpers escape the values they are given. The edit functions work on
 * the exact spelling of the text, single quotes included, without parsing it. The name and CPU
 * checks stand apart and feed the callers' decisions.
 */
#include "src/vm/domain_xml.h"

#include "src/vm/seams.h"

#include <fstream>
#include <sstream>

namespace vm {

namespace {

// PulseAudio of the desktop session, reached by QEMU through a directory
// that the installation makes for it.
constexpr const char *pulse_server = "unix:/var/tmp/qemurtd/pulse/native";

// Fixed ASCII ranges keep the answer independent of the locale, and bytes of multi-byte characters
// fail.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Indented lines; each value goes through xml_escape where it is written.
class writer_t {
public:
  // The text is written as it comes, so request strings must have passed through attr or element
  // first. A depth of 2 gives four spaces.
  writer_t &line(int depth, const std::string &text) {
    out_ << std::string(static_cast<std::size_t>(depth) * 2, ' ') << text << '\n';
    return *this;
  }
  std::string text() const { return out_.str(); }

private:
  std::ostringstream out_;
};

// The value sits in single quotes, which is why xml_escape has to replace the apostrophe too. The
// name is not escaped.
std::string attr(const char *name, std::string_view value) {
  return std::string(" ") + name + "='" + xml_escape(value) + "'";
}

std::string element(const char *name, std::string_view text) {
  return std::string("<") + name + ">" + xml_escape(text) + "</" + name + ">";
}

void write_os(writer_t &w, const vm_create_request_t &request) {
  w.line(1, "<os firmware='efi'>");
  w.line(2, "<type arch='x86_64' machine='q35'>hvm</type>");
  // These elements switch off both Secure Boot and the enrolled keys. With secure_boot set,
  // nothing is written and libvirt selects the firmware without these restrictions.
  if (!request.secure_boot) {
    w.line(2, "<firmware>");
    w.line(3, "<feature enabled='no' name='enrolled-keys'/>");
    w.line(3, "<feature enabled='no' name='secure-boot'/>");
    w.line(2, "</firmware>");
  }
  // The order of the boot elements is the boot order, so an installation ISO is tried before the
  // disk. The same test in write_disks adds the CD drive this entry needs.
  if (!request.iso_path.empty()) {
    w.line(2, "<boot dev='cdrom'/>");
  }
  w.line(2, "<boot dev='hd'/>");
  w.line(1, "</os>");
}

void write_cpu(writer_t &w, const vm_create_request_t &request, const domain_options_t &options) {
  const auto cores = std::to_string(request.cpu_cores);
  w.line(1, "<features>");
  w.line(2, "<acpi/>");
  w.line(2, "<apic/>");
  w.line(2, "<hyperv>");
  w.line(3, "<relaxed state='on'/>");
  w.line(3, "<vapic state='on'/>");
  w.line(3, "<spinlocks state='on' retries='8191'/>");
  w.line(2, "</hyperv>");
  w.line(2, "<vmport state='off'/>");
  w.line(1, "</features>");
  w.line(1, "<cpu mode='host-passthrough' check='none'>");
  // libvirt wants the product of the topology to equal the vcpu count. With 8 cores it is 1 x 1 x
  // 8 x 1 = 8, the number that domain_definition_xml writes to vcpu from the same field.
  w.line(2, "<topology sockets='1' dies='1'" + std::string(options.topology_clusters ? " clusters='1'" : "") +
              attr("cores", cores) + " threads='1'/>");
  // The policy "require" makes a start fail on a host that lacks the feature, so it is written for
  // AMD hosts only.
  if (options.amd_host) {
    w.line(2, "<feature policy='require' name='topoext'/>");
  }
  w.line(1, "</cpu>");
  // The guest's hardware clock shows local time, which is what Windows expects by default.
  w.line(1, "<clock offset='localtime'>");
  w.line(2, "<timer name='rtc' tickpolicy='catchup'/>");
  w.line(2, "<timer name='pit' tickpolicy='delay'/>");
  w.line(2, "<timer name='hpet' present='no'/>");
  w.line(2, "<timer name='hypervclock' present='yes'/>");
  w.line(1, "</clock>");
}

void write_disks(writer_t &w, const vm_create_request_t &request) {
  w.line(2, "<emulator>/usr/bin/qemu-system-x86_64</emulator>");
  w.line(2, "<disk type='file' device='disk'>");
  // The driver type must match the file's real format: qcow2 for the system disk here, raw for the
  // ISO below.
  w.line(3, "<driver name='qemu' type='qcow2'/>");
  w.line(3, "<source" + attr("file", request.disk_path) + "/>");
  w.line(3, "<target dev='sda' bus='sata'/>");
  w.line(2, "</disk>");
  if (!request.iso_path.empty()) {
    w.line(2, "<disk type='file' device='cdrom'>");
    w.line(3, "<driver name='qemu' type='raw'/>");
    w.line(3, "<source" + attr("file", request.iso_path) + "/>");
    // The CD drive needs a target name of its own, since sda already belongs to the system disk.
    w.line(3, "<target dev='sdb' bus='sata'/>");
    w.line(3, "<readonly/>");
    w.line(2, "</disk>");
  }
}

void write_controllers(writer_t &w) {
  w.line(2, "<controller type='usb' index='0' model='qemu-xhci'/>");
  w.line(2, "<controller type='pci' index='0' model='pcie-root'/>");
  // Root port i takes the entry at i - 1: index and chassis 1 get port 0x8, and 3 gets 0xa.
  // Chassis and port numbers must stay distinct, so a fourth port needs another entry here as well
  // as a higher loop limit.
  const char *ports[] = {"0x8", "0x9", "0xa"};
  for (int i = 1; i <= 3; ++i) {
    const auto index = std::to_string(i);
    w.line(2, "<controller type='pci'" + attr("index", index) + " model='pcie-root-port'>");
    w.line(3, "<model name='pcie-root-port'/>");
    w.line(3, "<target" + attr("chassis", index) + attr("port", ports[i - 1]) + "/>");
    w.line(2, "</controller>");
  }
}

void write_peripherals(writer_t &w, const vm_create_request_t &request) {
  w.line(2, "<interface type='network'>");
  // Despite its name, the bridge field holds the name of a libvirt network here, not of a host
  // bridge device. ensure_vm_network may have replaced it before this runs.
  w.line(3, "<source" + attr("network", request.bridge) + "/>");
  w.line(3, "<model type='e1000'/>");
  w.line(2, "</interface>");
  w.line(2, "<sound model='ich9'>");
  // The id ties the sound card to the audio backend two lines below; both must change together.
  w.line(3, "<audio id='1'/>");
  w.line(2, "</sound>");
  w.line(2, "<audio id='1' type='pulseaudio'" + attr("serverName", pulse_server) + "/>");
  w.line(2, "<input type='tablet' bus='usb'/>");
  w.line(2, "<input type='mouse' bus='ps2'/>");
  w.line(2, "<input type='keyboard' bus='ps2'/>");
  // Port -1 with autoport lets libvirt choose a free port at each start, so the port has to be
  // read from the running domain.
  w.line(2, "<graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>");
  w.line(3, "<listen type='address' address='127.0.0.1'/>");
  w.line(2, "</graphics>");
  w.line(2, "<video>");
  w.line(3, "<model type='virtio' heads='1' primary='yes'/>");
  w.line(2, "</video>");
  w.line(2, "<tpm model='tpm-crb'>");
  w.line(3, "<backend type='emulator' persistent_state='yes'/>");
  w.line(2, "</tpm>");
}

} // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input keeps the ampersands of the replacements from being escaped again: a<b
  // becomes a&lt;b. Text that is already escaped would be escaped a second time.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool vm_name_valid(std::string_view name) {
  // The front is tested separately because the loop also accepts punctuation: "win-11" passes and
  // "-win" fails. The empty test must come first, as front() needs a character. No length limit
  // applies.
  if (name.empty() || !ascii_alnum(name.front())) {
    return false;
  }
  for (const char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::string domain_definition_xml(const vm_create_request_t &request, const domain_options_t &options) {
  writer_t w;
  // The qemu namespace has to be declared on the root element, or libvirt does not act on the
  // qemu:commandline block at the end.
  w.line(0, "<domain" + attr("type", options.domain_type) +
              " xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>");
  w.line(1, element("name", request.name));
  if (!request.uuid.empty()) {
    w.line(1, element("uuid", request.uuid));
  }
  w.line(1, "<memory unit='MiB'>" + std::to_string(request.ram_mb) + "</memory>");
  w.line(1, "<vcpu>" + std::to_string(request.cpu_cores) + "</vcpu>");
  write_os(w, request);
  write_cpu(w, request, options);
  w.line(1, "<devices>");
  write_disks(w, request);
  write_controllers(w);
  write_peripherals(w, request);
  w.line(1, "</devices>");
  w.line(1, "<seclabel type='none' model='apparmor'/>");
  w.line(1, "<qemu:commandline>");
  w.line(2, "<qemu:env name='PULSE_SERVER'" + attr("value", pulse_server) + "/>");
  w.line(2, "<qemu:env name='PULSE_COOKIE' value='/var/tmp/qemurtd/cookie'/>");
  w.line(2, "<qemu:env name='XDG_RUNTIME_DIR' value='/var/tmp/qemurtd'/>");
  w.line(1, "</qemu:commandline>");
  w.line(0, "</domain>");
  return w.text();
}

std::string network_definition_xml(const std::string &name, const std::string &bridge) {
  writer_t w;
  w.line(0, "<network>");
  w.line(1, element("name", name));
  w.line(1, "<forward mode='nat'/>");
  w.line(1, "<bridge" + attr("name", bridge) + " stp='on' delay='0'/>");
  // The host takes .1 and DHCP hands out .2 to .254, so the range must keep clear of the host's
  // own address.
  w.line(1, "<ip address='192.168.122.1' netmask='255.255.255.0'>");
  w.line(2, "<dhcp>");
  w.line(3, "<range start='192.168.122.2' end='192.168.122.254'/>");
  w.line(2, "</dhcp>");
  w.line(1, "</ip>");
  w.line(0, "</network>");
  return w.text();
}

bool cpuinfo_is_amd(std::string_view cpuinfo) {
  std::size_t begin = 0;
  while (begin < cpuinfo.size()) {
    auto end = cpuinfo.find('\n', begin);
    if (end == std::string_view::npos) {
      end = cpuinfo.size();
    }
    const auto line = cpuinfo.substr(begin, end - begin);
    if (line.find("vendor_id") != std::string_view::npos) {
      // The first vendor_id line settles the answer, whichever vendor it names; later processors
      // are not looked at.
      return line.find("AuthenticAMD") != std::string_view::npos;
    }
    // For a last line without a newline, end is the text's size, so begin passes it and the loop
    // ends.
    begin = end + 1;
  }
  return false;
}

bool host_cpu_is_amd() {
  std::ifstream in(seams::host_path("/proc/cpuinfo"));
  // The vendor is on the first processor's first lines; a bounded read is enough.
  std::string text(16384, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of the file early sets the stream's fail state, but gcount() still tells how
  // much arrived. If the file did not open, it is 0 and the empty text gives false.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return cpuinfo_is_amd(text);
}

std::string without_hostdevs(std::string_view xml) {
  static constexpr std::string_view open = "<hostdev", close = "</hostdev>";
  std::string out;
  out.reserve(xml.size());
  std::size_t from = 0;
  while (true) {
    const auto start = xml.find(open, from);
    // A missing opener is passed on as npos, so one test below covers both no further block and an
    // unclosed one.
    const auto stop = start == std::string_view::npos ? start : xml.find(close, start);
    if (stop == std::string_view::npos) {
      out.append(xml.substr(from));
      return out;
    }
    out.append(xml.substr(from, start - from));
    // The search resumes behind the closing tag: "A<hostdev>x</hostdev>B" yields "A", then "B".
    // Because from grows each round, the loop must end.
    from = stop + close.size();
  }
}

std::string first_source_network(std::string_view xml) {
  static constexpr std::string_view opener = "<source network='";
  const auto start = xml.find(opener);
  if (start == std::string_view::npos) {
    return {};
  }
  const auto value = start + opener.size();
  const auto quote = xml.find('\'', value);
  // The name is returned as it stands in the XML, with entities left undecoded. An unclosed quote
  // counts as no network.
  return quote == std::string_view::npos ? std::string() : std::string(xml.substr(value, quote - value));
}

std::string repoint_network(std::string_view xml, const std::string &from, const std::string &to) {
  // The old name goes in unescaped, so it must be spelled as in the XML, which is how
  // first_source_network returns it. The tag must close right after the name; a source with
  // further attributes does not match.
  const std::string old_text = "<source network='" + from + "'/>";
  const auto at = xml.find(old_text);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string out(xml.substr(0, at));
  out += "<source network='" + xml_escape(to) + "'/>";
  out += xml.substr(at + old_text.size());
  return out;
}

} // namespace vm
