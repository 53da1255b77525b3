// The part of the link object that every program shares: the port object and
// its callbacks, the receive buffer, the device path, the timed wait, the
// records, the diagnostic-mode entry sequence and the skeletons of the
// fixed-wait exchanges. The program forms of the link class derive from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/link_environment.hpp"
#include "link/platform_interfaces.hpp"
#include "link/tables.hpp"

namespace velmor {

// The line rate every program switches the port to right after opening it.
inline constexpr std::uint32_t LINK_BAUD_RATE = 921600;

// Waits of the simple exchanges and the entry sequence.
inline constexpr Duration EXCHANGE_WAIT{500};
// Pauses the procedures share: after opening the port, after the first INFO
// that probes the device's mode, and after the entry sequence.
inline constexpr Duration SETTLE_AFTER_OPEN{1000};
inline constexpr Duration PAUSE_AFTER_PROBE{1000};
inline constexpr Duration PAUSE_AFTER_ENTRY{500};
inline constexpr Duration ENTRY_SEQUENCE_GAP{500};

// The simple request frame: the command's request code, then a parameter
// length of 0.
Bytes simpleRequestFrame(std::string_view command);

class SerialLink : public PortCallbacks {
public:
    explicit SerialLink(LinkEnvironment environment);
    virtual ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // The program's whole procedure.
    virtual bool run() = 0;

    // --- serialPort ---------------------------------------------------------
    const std::shared_ptr<SerialPort>& serialPort() const { return serialPort_; }
    // The assignment rule: store, then (for a port object) become its callback
    // target and open it. The previous object is neither looked at nor closed.
    void setSerialPort(std::shared_ptr<SerialPort> port);

    // --- variable fields -----------------------------------------------------
    Bytes receiveBuffer;
    std::string serialDevicePath;
    std::uint16_t receiveCount = 0;
    std::int64_t protocol_mode = protocolMode("UNKNOWN");

    // --- constant fields -----------------------------------------------------
    static constexpr std::uint16_t RECEIVE_COUNT_MAX_SHORT = 500;
    static constexpr std::uint16_t RECEIVE_COUNT_MAX_LONG = 30000;
    // Every request waits for its reply.
    static constexpr bool doReceive = true;

    // --- records -------------------------------------------------------------
    void reportProgress(std::uint8_t percentage);
    void reportError(std::string_view error);

    // Hands a copy of the bytes to the port as one block; nothing without a
    // port object. Neither touches receiveBuffer nor waits.
    void send(const Bytes& sendBuffer);

    // The diagnostic-mode entry sequence: first text, 0.5 s, second text, with
    // receiveBuffer emptied before each. No wait after the second text.
    void sendMagicCode();

    // --- callbacks of the serial-port library --------------------------------
    void dataReceived(SerialPort& port, ByteView data) override;
    void portRemoved(SerialPort& port) override;
    void portError(SerialPort& port, const PortError& error) override;
    void portOpened(SerialPort& port) override;

protected:
    // The start every procedure shares: output unbuffered, the mode unknown,
    // the program's first record (when it prints records), the device path,
    // the port opened, then a second for the line to settle.
    void startProcedure(std::optional<std::uint8_t> firstRecord);

    // Procedure building blocks.
    void makeOutputUnbuffered();
    // With exactly one argument, it becomes serialDevicePath; otherwise the
    // path keeps its value.
    void applyDevicePathRule();
    // The port opening steps: port object for the path, assignment rule, then
    // the link's baud rate. They check nothing and wait for nothing.
    void openPort();
    // Closes the port object in serialPort, if any; it stays in the field.
    void closePort();
    // The only way the programs wait: callbacks run only in here.
    void timedWait(Duration time);

    // The INFO exchange: [INFO, 0], empty the buffer, send, wait 0.5 s, then
    // judge the reply: at least 3 bytes with the INFO response first, version
    // texts noticed by the program form, mode byte 1 or 2 taken.
    bool infoExchange();
    // How the program form reacts to the version texts of an accepted reply.
    virtual void noticeVersionTexts(ByteView reply) = 0;
    void printVersionNotice();

    // A request acknowledged by at least 2 reply bytes with the command's
    // response code first, judged after a fixed wait (UPDATE, WIFI_OTA).
    bool acknowledgedExchange(std::string_view command, Duration wait);

    enum class BufferBeforeReset { Keep, Empty };
    // The RESET request; no reply is read, so it always succeeds.
    bool resetExchange(BufferBeforeReset buffer);

    const LinkEnvironment& environment() const { return environment_; }

private:
    // Sends like `send` does: one block, result dropped, nothing without a port.
    void handToPort(ByteView block);

    LinkEnvironment environment_;
    std::shared_ptr<SerialPort> serialPort_;
};

}  // namespace velmor
