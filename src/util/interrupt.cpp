/*
 * Holds one process-wide check; null installs the no-op, so check_interrupt can call it
 * unconditionally.
 */
#include "util/interrupt.hpp"

namespace tallyrank {

namespace {

void never() {}

InterruptCheck installed = never;

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed = check != nullptr ? check : never; }

void check_interrupt() { installed(); }

}  // namespace tallyrank
