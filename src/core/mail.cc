/*
 * Each call allocates a separate hub, and the global starts null until assigned.
 */
#include "src/core/mail.h"

namespace mail {

std::shared_ptr<safe::mail_raw_t> hub;

std::shared_ptr<safe::mail_raw_t> make_hub() {
  return std::make_shared<safe::mail_raw_t>();
}

} // namespace mail
