// Control blocks on a data connection of the library.
#pragma once

#include "protocol/ControlBlock.h"

class ACE_SOCK_Stream;
class ACE_Time_Value;

namespace VELK {

// Whole blocks under the time-out: true when all 255 bytes moved.
bool SendControlBlock(ACE_SOCK_Stream& stream, const ControlBlock& block,
                      const ACE_Time_Value* timeout);
bool RecvControlBlock(ACE_SOCK_Stream& stream, ControlBlock& block, const ACE_Time_Value* timeout);

}  // namespace VELK
