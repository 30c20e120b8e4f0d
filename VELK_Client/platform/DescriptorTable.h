// The process's table of descriptors, grown ahead of need. The kernel
// grows it by doubling as descriptors are opened, and in a process with
// several threads each doubling waits for an RCU grace period (10 to 15 ms
// on a virtual machine) while every thread that opens a descriptor waits
// too. A folder window holds hundreds of files open, so a tree transfer
// would pay those waits in its first seconds; grown while the process has
// one thread, the table costs nothing of the kind. It never shrinks.
#pragma once

namespace RADOZEZ {

// Grows the table to hold at least count descriptors (at most the soft
// limit). Call it before the process starts its second thread.
void ReserveDescriptorTable(int count);

}  // namespace RADOZEZ
