#pragma once

namespace quillo::test {

// The one QApplication of a test program, made on first use (tests that need an event loop
// call this first).
void ensureQtApp();

} // namespace quillo::test
