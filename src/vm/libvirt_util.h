// libvirt for the VM side's own files: the handle owners and the error text.
// Not for other folders (their headers carry no libvirt types).
#pragma once

#include "src/core/utility.h"
#include "src/vm/vm_manager.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <string>

namespace vm {

using network_ptr = util::uniq_ptr<virNetwork, virNetworkFree>;

// Prepares libvirt once per process (virInitialize) and keeps its own error
// printing off stderr: the VM side logs what it reports.
void init_libvirt();

// libvirt's last error message on this thread, or `fallback` when there is none.
std::string libvirt_error_or(const char *fallback);

// The domain's XML (virDomainGetXMLDesc with `flags`); empty when libvirt fails.
std::string domain_xml(virDomainPtr domain, unsigned int flags);

} // namespace vm
