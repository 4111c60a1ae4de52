/*
 * Each thread keeps its own current flag. A Scope swaps its flag in and restores the earlier one
 * when destroyed, so nested scopes unwind in order.
 */
#include "speech/Hub/DownloadCancellation.hpp"

#include <utility>

namespace quillo::speech {

namespace {
thread_local DownloadCancellation::Flag currentFlag;
} // namespace

DownloadCancellation::Scope::Scope(Flag flag) : previous_(std::exchange(currentFlag, flag)) {}

DownloadCancellation::Scope::~Scope() {
    currentFlag = std::move(previous_);
}

bool DownloadCancellation::isCancelled() {
    // With no Scope active the flag is empty and reads as not cancelled.
    return currentFlag && currentFlag->load();
}

} // namespace quillo::speech
