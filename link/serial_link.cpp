#include "link/serial_link.hpp"

#include <utility>

#include "link/records.hpp"

namespace velmor {

Bytes simpleRequestFrame(std::string_view command) {
    return Bytes{requestCode(command), 0x00};
}

SerialLink::SerialLink(LinkEnvironment environment) : environment_(std::move(environment)) {}

// Letting go of the port object does not close it: only procedures close ports.
SerialLink::~SerialLink() = default;

void SerialLink::setSerialPort(std::shared_ptr<SerialPort> port) {
    serialPort_ = std::move(port);
    if (serialPort_) {
        serialPort_->setCallbackTarget(this);
        serialPort_->open();
    }
}

void SerialLink::reportProgress(std::uint8_t percentage) {
    environment_.output.write(progressRecord(percentage));
}

void SerialLink::reportError(std::string_view error) {
    environment_.output.write(errorRecord(error));
}

void SerialLink::printVersionNotice() {
    environment_.output.write(VERSION_NOTICE);
}

void SerialLink::send(const Bytes& sendBuffer) {
    const Bytes block = sendBuffer;
    handToPort(block);
}

void SerialLink::handToPort(ByteView block) {
    if (serialPort_) (void)serialPort_->send(block);
}

void SerialLink::sendMagicCode() {
    // Without a setting there is nothing to send; the emptyings and the wait
    // still happen, so the procedure keeps its pace.
    const std::optional<EntrySequence>& texts = environment_.entrySequence;
    const auto sendText = [this](const std::string& text) {
        handToPort(ByteView(reinterpret_cast<const Byte*>(text.data()), text.size()));
    };

    receiveBuffer.clear();
    if (texts) sendText(texts->first);
    timedWait(ENTRY_SEQUENCE_GAP);
    // Whatever the device said to the first text is of no interest.
    receiveBuffer.clear();
    if (texts) sendText(texts->second);
}

void SerialLink::dataReceived(SerialPort& /*port*/, ByteView data) {
    receiveBuffer.insert(receiveBuffer.end(), data.begin(), data.end());
}

void SerialLink::portRemoved(SerialPort& /*port*/) {
    // Whichever port raised it: the device behind our path is gone.
    setSerialPort(nullptr);
}

void SerialLink::portError(SerialPort& /*port*/, const PortError& /*error*/) {
    // Failures of the link show only as replies that do not come.
}

void SerialLink::portOpened(SerialPort& /*port*/) {}

void SerialLink::startProcedure(std::optional<std::uint8_t> firstRecord) {
    makeOutputUnbuffered();
    protocol_mode = protocolMode("UNKNOWN");
    if (firstRecord) reportProgress(*firstRecord);
    applyDevicePathRule();
    openPort();
    timedWait(SETTLE_AFTER_OPEN);
}

void SerialLink::makeOutputUnbuffered() {
    environment_.output.makeUnbuffered();
}

void SerialLink::applyDevicePathRule() {
    if (environment_.arguments.size() == 2) serialDevicePath = environment_.arguments[1];
}

void SerialLink::openPort() {
    setSerialPort(environment_.ports.portForPath(serialDevicePath));
    if (serialPort_) serialPort_->setBaudRate(LINK_BAUD_RATE);
}

void SerialLink::closePort() {
    if (serialPort_) (void)serialPort_->close();
}

void SerialLink::timedWait(Duration time) {
    environment_.loop.runFor(time);
}

bool SerialLink::infoExchange() {
    const Bytes frame = simpleRequestFrame("INFO");
    receiveBuffer.clear();
    handToPort(frame);
    if (doReceive) timedWait(EXCHANGE_WAIT);

    if (receiveBuffer.size() < 3) return false;
    if (receiveBuffer[0] != responseCode("INFO")) return false;
    noticeVersionTexts(receiveBuffer);
    const std::int64_t reportedMode = receiveBuffer[2];
    for (const std::string_view mode : {"RECOVERY_LOADER", "DIAG"}) {
        if (reportedMode == protocolMode(mode)) {
            protocol_mode = protocolMode(mode);
            return true;
        }
    }
    return false;
}

bool SerialLink::acknowledgedExchange(std::string_view command, Duration wait) {
    const Bytes frame = simpleRequestFrame(command);
    receiveBuffer.clear();
    handToPort(frame);
    if (doReceive) timedWait(wait);

    if (receiveBuffer.size() < 2) return false;
    return receiveBuffer[0] == responseCode(command);
}

bool SerialLink::resetExchange(BufferBeforeReset buffer) {
    const Bytes frame = simpleRequestFrame("RESET");
    if (buffer == BufferBeforeReset::Empty) receiveBuffer.clear();
    handToPort(frame);
    if (doReceive) timedWait(EXCHANGE_WAIT);
    return true;
}

}  // namespace velmor
