// The serial communications control: the properties the command library's
// serial line uses, over a Line (line.h). One control belongs to one
// thread's hidden form and is used from that thread only.
//
// Input is kept in the control's own buffer: every look at the line moves
// what the device holds into it, so a wait for more bytes than are already
// buffered sleeps in the device's poll instead of spinning.
//
// Failures are automation errors carrying the control's error numbers
// (below); the callers turn them into their own result codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/serial/line.h"
#include "corvel/serial/serial_fwd.h"

namespace corvel::serial {

namespace error {
inline constexpr int32_t InvalidPropertyValue = 380;
inline constexpr int32_t InvalidPortNumber = 8002;
inline constexpr int32_t PortAlreadyOpen = 8005;
inline constexpr int32_t HardwareNotAvailable = 8010;
inline constexpr int32_t SetCommStateFailed = 8015;
inline constexpr int32_t PortNotOpen = 8018;
inline constexpr int32_t ReadFailed = 8020;
inline constexpr int32_t WriteFailed = 8022;
}  // namespace error

// Parses "9600,N,8,1" (baud, parity N/E/O/M/S, data bits 5-8, stop bits 1,
// 1.5 or 2); nullopt for anything else.
std::optional<LineSettings> parseSettings(std::string_view text);

class SerialControl {
 public:
  // Opens through currentBackend() at the time the port is opened.
  SerialControl();
  explicit SerialControl(std::shared_ptr<LineBackend> backend);
  ~SerialControl();
  SerialControl(const SerialControl&) = delete;
  SerialControl& operator=(const SerialControl&) = delete;

  // Opening applies CommPort, Settings, Handshaking, DTREnable and
  // RTSEnable; closing drops what is buffered.
  bool PortOpen() const noexcept;
  void PortOpen(bool open);

  // 1 to 255; may not change while the port is open.
  int16_t CommPort() const noexcept;
  void CommPort(int16_t port);

  // "baud,parity,data bits,stop bits"; applied at once while open.
  std::string Settings() const;
  void Settings(std::string_view text);

  // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 both.
  int16_t Handshaking() const noexcept;
  void Handshaking(int16_t mode);

  // Modem lines. A device without modem lines (a pseudo-terminal) keeps the
  // recorded state and carries on; ModemLinesApplied() tells which.
  bool DTREnable() const noexcept;
  void DTREnable(bool on);
  bool RTSEnable() const noexcept;
  void RTSEnable(bool on);
  bool ModemLinesApplied() const noexcept;
  // The DSR line; false on a device without modem lines.
  bool DSRHolding();

  // Bytes waiting. Setting it to 0 throws them away.
  int32_t InBufferCount();
  void InBufferCount(int32_t count);

  // Bytes one Input read takes; 0 = everything waiting.
  int32_t InputLen() const noexcept;
  void InputLen(int32_t length);
  // 0 text, 1 binary; Input hands back the bytes as they came either way.
  int16_t InputMode() const noexcept;
  void InputMode(int16_t mode);

  std::string Input();
  // Sends all of the bytes. Gives up with WriteFailed when the device takes
  // nothing for OutputStallTimeout.
  void Output(std::string_view bytes);

  // The stand-in for the control's receive event: blocks until the device
  // has bytes for the control or the time-out passes; true when it has.
  // Bytes already in the control's buffer do not end the wait.
  bool WaitForInput(Duration timeout);

  Duration OutputStallTimeout() const noexcept { return outputStallTimeout_; }
  void OutputStallTimeout(Duration d) noexcept { outputStallTimeout_ = d; }

  // Most bytes held in the control's buffer; beyond that the device keeps
  // them (and the far end's flow control holds it back).
  static constexpr std::size_t kInputCapacity = 4u << 20;

 private:
  Line& openLine();
  void applySettings(const LineSettings& settings);
  void applyModemLines();
  void drain();

  std::shared_ptr<LineBackend> backend_;
  std::unique_ptr<Line> line_;
  int16_t commPort_ = 1;
  std::string settingsText_ = "9600,N,8,1";
  LineSettings settings_{};
  int16_t handshaking_ = 0;
  bool dtr_ = false;
  bool rts_ = false;
  bool modemLinesApplied_ = false;
  int32_t inputLen_ = 0;
  int16_t inputMode_ = 0;
  std::string buffer_;
  // Whether the device may hold bytes no read has taken: after opening,
  // after a read that filled all its room and after a wait that saw input.
  // Otherwise a look that does not wait comes first, and a device with
  // nothing for us costs no read.
  bool inputMayWait_ = true;
  Duration outputStallTimeout_ = std::chrono::seconds(5);
};

}  // namespace corvel::serial
