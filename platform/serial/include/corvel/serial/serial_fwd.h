// Forward declaration of the serial control, for headers that only hold one.
#pragma once

namespace corvel::serial {
class SerialControl;
}  // namespace corvel::serial
