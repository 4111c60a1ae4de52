/*
 * Hands out the one process-wide NotificationCenter, a function-local static built on first use
 * and kept until the process exits.
 */
#include "app/State/NotificationCenter.hpp"

namespace quillo::app {

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter instance;
    return instance;
}

} // namespace quillo::app
