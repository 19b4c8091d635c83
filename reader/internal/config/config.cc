/*
 * Gives LogsDirectory its one definition; it starts out empty.
 */
#include "reader/internal/config/config.h"

namespace reader::config {

std::string LogsDirectory;

}  // namespace reader::config
