// Base of the handles that a subsystem's start returns: destroying the handle
// stops the subsystem.
#pragma once

namespace platf {

class deinit_t {
public:
  virtual ~deinit_t() = default;
};

} // namespace platf
