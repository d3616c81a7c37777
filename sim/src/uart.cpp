#include "sonvel/sim/uart.hpp"

#include <stdexcept>

namespace sonvel::sim {
namespace {

// Bits of the modelled registers whose function is not modelled: IrDA, smart
// card, loopback and hardware flow control; the modem and 9-bit interrupts;
// DMA.
constexpr UnmodelledBit kCtlUnmodelled[] = {{1, "SIREN"}, {2, "SIRLP"}, {3, "SMART"}, {7, "LBE"},
                                            {11, "RTS"},  {14, "RTSEN"}, {15, "CTSEN"}};
constexpr UnmodelledBit kImUnmodelled[] = {{1, "CTSIM"}, {12, "9BITIM"}};
constexpr UnmodelledBit kDmactlUnmodelled[] = {{0, "RXDMAE"}, {1, "TXDMAE"}, {2, "DMAERR"}};

// The registers of a UART (TM4C123GH6PM datasheet, UART register map).
// UARTRSR reads the receive status; written, the same word is UARTECR.
constexpr RegisterDecl kRegisters[] = {
    {0x000, "UARTDR", 0, RegAccess::RW, 0xFF},
    {0x004, "UARTRSR", 0, RegAccess::RW, 0},
    {0x018, "UARTFR", 0x90, RegAccess::RO},
    {0x020, "UARTILPR", 0, RegAccess::RW, 0xFF},
    {0x024, "UARTIBRD", 0, RegAccess::RW, 0xFFFF},
    {0x028, "UARTFBRD", 0, RegAccess::RW, 0x3F},
    {0x02C, "UARTLCRH", 0, RegAccess::RW, 0xFF},
    {.offset = 0x030, .name = "UARTCTL", .reset = 0x300, .writable = 0xCBBF, .unmodelled = kCtlUnmodelled},
    {0x034, "UARTIFLS", 0x12, RegAccess::RW, 0x3F},
    {.offset = 0x038, .name = "UARTIM", .writable = 0x17F2, .unmodelled = kImUnmodelled},
    {0x03C, "UARTRIS", 0, RegAccess::RO},
    {0x040, "UARTMIS", 0, RegAccess::RO},
    {0x044, "UARTICR", 0, RegAccess::WO},
    {.offset = 0x048, .name = "UARTDMACTL", .writable = 0x7, .unmodelled = kDmactlUnmodelled},
    {0x0A4, "UART9BITADDR", 0, RegAccess::Unmodelled},
    {0x0A8, "UART9BITAMASK", 0xFF, RegAccess::Unmodelled},
    {0xFC0, "UARTPP", 0x3, RegAccess::RO},
    {0xFC8, "UARTCC", 0, RegAccess::RW, 0xF},
    {0xFD0, "UARTPeriphID4", 0, RegAccess::Unmodelled},
    {0xFD4, "UARTPeriphID5", 0, RegAccess::Unmodelled},
    {0xFD8, "UARTPeriphID6", 0, RegAccess::Unmodelled},
    {0xFDC, "UARTPeriphID7", 0, RegAccess::Unmodelled},
    {0xFE0, "UARTPeriphID0", 0, RegAccess::Unmodelled},
    {0xFE4, "UARTPeriphID1", 0, RegAccess::Unmodelled},
    {0xFE8, "UARTPeriphID2", 0, RegAccess::Unmodelled},
    {0xFEC, "UARTPeriphID3", 0, RegAccess::Unmodelled},
    {0xFF0, "UARTPCellID0", 0x0D, RegAccess::RO},
    {0xFF4, "UARTPCellID1", 0xF0, RegAccess::RO},
    {0xFF8, "UARTPCellID2", 0x05, RegAccess::RO},
    {0xFFC, "UARTPCellID3", 0xB1, RegAccess::RO},
};

constexpr unsigned kDr = slot_of(kRegisters, "UARTDR");
constexpr unsigned kRsr = slot_of(kRegisters, "UARTRSR");
constexpr unsigned kFr = slot_of(kRegisters, "UARTFR");
constexpr unsigned kLcrh = slot_of(kRegisters, "UARTLCRH");
constexpr unsigned kIbrd = slot_of(kRegisters, "UARTIBRD");
constexpr unsigned kFbrd = slot_of(kRegisters, "UARTFBRD");
constexpr unsigned kCtl = slot_of(kRegisters, "UARTCTL");
constexpr unsigned kIfls = slot_of(kRegisters, "UARTIFLS");
constexpr unsigned kIm = slot_of(kRegisters, "UARTIM");
constexpr unsigned kRis = slot_of(kRegisters, "UARTRIS");
constexpr unsigned kMis = slot_of(kRegisters, "UARTMIS");
constexpr unsigned kIcr = slot_of(kRegisters, "UARTICR");
constexpr unsigned kCc = slot_of(kRegisters, "UARTCC");

// UARTFR.
constexpr std::uint32_t kFrBusy = 1u << 3;
constexpr std::uint32_t kFrRxfe = 1u << 4;
constexpr std::uint32_t kFrTxff = 1u << 5;
constexpr std::uint32_t kFrRxff = 1u << 6;
constexpr std::uint32_t kFrTxfe = 1u << 7;
// UARTLCRH.
constexpr std::uint32_t kLcrhBrk = 1u << 0;
constexpr std::uint32_t kLcrhPen = 1u << 1;
constexpr std::uint32_t kLcrhEps = 1u << 2;
constexpr std::uint32_t kLcrhStp2 = 1u << 3;
constexpr std::uint32_t kLcrhFen = 1u << 4;
constexpr unsigned kLcrhWlenShift = 5;
constexpr std::uint32_t kLcrhSps = 1u << 7;
// UARTCTL.
constexpr std::uint32_t kCtlUarten = 1u << 0;
constexpr std::uint32_t kCtlEot = 1u << 4;
constexpr std::uint32_t kCtlHse = 1u << 5;
constexpr std::uint32_t kCtlTxe = 1u << 8;
constexpr std::uint32_t kCtlRxe = 1u << 9;
// UARTRIS / UARTIM / UARTICR.
constexpr std::uint32_t kRxRis = 1u << 4;
constexpr std::uint32_t kTxRis = 1u << 5;
constexpr std::uint32_t kRtRis = 1u << 6;
constexpr std::uint32_t kFeRis = 1u << 7;
constexpr std::uint32_t kPeRis = 1u << 8;
constexpr std::uint32_t kBeRis = 1u << 9;
constexpr std::uint32_t kOeRis = 1u << 10;
// Receive status, in UARTDR bits 11:8 and UARTRSR bits 3:0.
constexpr std::uint16_t kFe = 1u << 0, kPe = 1u << 1, kBe = 1u << 2, kOe = 1u << 3;
// UARTCC clock sources.
constexpr std::uint32_t kCcSystem = 0x0;
constexpr std::uint32_t kCcPiosc = 0x5;

constexpr std::size_t kFifoDepth = 16;
constexpr std::uint64_t kTimeoutSampleClocks = 512;

}  // namespace

Uart::Uart(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine irq)
    : RegisterModel(chip::kUart.at(index), kRegisters),
      scheduler_(scheduler),
      clock_(clock),
      irq_(std::move(irq)),
      receiver_(
          scheduler, std::string(name()) + " receiver", [this] { return (reg(kCtl) & kCtlUarten) && (reg(kCtl) & kCtlRxe) ? format() : std::nullopt; },
          [this](const SerialFrame& frame) { receive(frame); }) {
  reads_act(kDr);  // a read pops the receive FIFO
  // Data held while PIOSC was stopped goes out when it runs again.
  clock_.on_piosc_change([this](bool running) {
    if (running) try_start();
  });
}

void Uart::reset() {
  RegisterModel::reset();
  ris_ = rsr_ = 0;
  latched_ibrd_ = latched_fbrd_ = 0;
  fifo_.clear();
  rx_fifo_.clear();
  overrun_pending_ = false;
  scheduler_.cancel(bit_event_);
  scheduler_.cancel(timeout_event_);
  bit_event_ = timeout_event_ = 0;
  shifting_ = false;
  receiver_.abort();
  dropped_ = 0;
  set_line(true);
  irq_.drive(false);
}

void Uart::on_tx_level(LevelListener listener) {
  listener(line_level_);
  level_listeners_.push_back(std::move(listener));
}

void Uart::on_byte(std::function<void(std::uint8_t, Picos)> listener) {
  byte_listeners_.push_back(std::move(listener));
}

void Uart::set_rx_line(bool level) { receiver_.line(level); }

std::size_t Uart::capacity() const { return (reg(kLcrh) & kLcrhFen) != 0 ? kFifoDepth : 1; }

// UARTIFLS.TXIFLSEL (bits 2:0) and RXIFLSEL (bits 5:3): 1/8, 1/4, 1/2 (reset),
// 3/4 or 7/8 of the 16 entries.
std::size_t Uart::tx_threshold() const {
  static constexpr std::size_t kLevels[5] = {2, 4, 8, 12, 14};
  const std::uint32_t select = reg(kIfls) & 0x7;
  return select < 5 ? kLevels[select] : 8;
}

std::size_t Uart::rx_threshold() const {
  static constexpr std::size_t kLevels[5] = {2, 4, 8, 12, 14};
  if ((reg(kLcrh) & kLcrhFen) == 0) return 1;
  const std::uint32_t select = (reg(kIfls) >> 3) & 0x7;
  return select < 5 ? kLevels[select] : 8;
}

std::uint32_t Uart::uart_clock_hz() const {
  switch (reg(kCc) & 0xF) {
    case kCcSystem: return clock_.sysclk_hz();
    case kCcPiosc: return clock_.piosc_running() ? chip::kPioscHz : 0;  // RCC.IOSCDIS stops it
    default: return 0;  // reserved encodings: no baud clock
  }
}

std::optional<SerialFormat> Uart::format() const {
  const std::uint64_t hz = uart_clock_hz();
  if (hz == 0 || latched_ibrd_ == 0) return std::nullopt;
  const std::uint32_t lcrh = reg(kLcrh);
  SerialFormat f;
  f.bit_numerator = (64ull * latched_ibrd_ + latched_fbrd_) * ((reg(kCtl) & kCtlHse) != 0 ? 8u : 16u);
  f.bit_denominator = 64ull * hz;
  f.data_bits = 5 + ((lcrh >> kLcrhWlenShift) & 0x3);
  f.parity = (lcrh & kLcrhPen) != 0;
  f.even = (lcrh & kLcrhEps) != 0;
  f.stick = (lcrh & kLcrhSps) != 0;
  f.stop_bits = (lcrh & kLcrhStp2) != 0 ? 2 : 1;
  return f;
}

Picos Uart::bit_time() const {
  const std::optional<SerialFormat> f = format();
  return f ? f->bits(2) : 0;
}

std::uint32_t Uart::flags() const {
  std::uint32_t fr = 0;
  if (shifting_ || !fifo_.empty()) fr |= kFrBusy;
  if (fifo_.empty()) fr |= kFrTxfe;
  if (fifo_.size() >= capacity()) fr |= kFrTxff;
  if (rx_fifo_.empty()) fr |= kFrRxfe;
  if (rx_fifo_.size() >= capacity()) fr |= kFrRxff;
  return fr;
}

void Uart::set_line(bool level) {
  if (level == line_level_) return;
  line_level_ = level;
  for (const auto& listener : level_listeners_) listener(level);
}

void Uart::try_start() {
  if (shifting_ || fifo_.empty()) return;
  if ((reg(kCtl) & kCtlUarten) == 0 || (reg(kCtl) & kCtlTxe) == 0) return;
  if ((reg(kLcrh) & kLcrhBrk) != 0) return;
  if (!format()) return;
  start_frame();
}

// Start bit low, 5-8 data bits least significant first, the parity bit if
// enabled (even, odd or stuck with SPS), one or two stop bits high.
void Uart::start_frame() {
  const std::size_t level_before = fifo_.size();
  const std::uint8_t byte = fifo_.front();
  fifo_.pop_front();
  tx_format_ = *format();
  frame_.clear();
  frame_.push_back(false);
  for (unsigned i = 0; i < tx_format_.data_bits; ++i) frame_.push_back(((byte >> i) & 1u) != 0);
  if (tx_format_.parity) frame_.push_back(tx_format_.parity_bit(byte));
  for (unsigned i = 0; i < tx_format_.stop_bits; ++i) frame_.push_back(true);

  shifting_ = true;
  bit_index_ = 0;
  frame_start_ = scheduler_.now();
  for (const auto& listener : byte_listeners_) listener(byte, frame_start_);
  set_line(frame_[0]);
  after_pop(level_before);
  schedule_next_change(0);
}

// The line changes only where a bit differs from the one before it: the next
// event is at the start of the next such bit, or at the frame's end. Bit
// boundaries are placed from the frame's start, so that rounding to
// picoseconds never accumulates over a frame.
void Uart::schedule_next_change(std::size_t bit) {
  std::size_t next = bit + 1;
  while (next < frame_.size() && frame_[next] == frame_[bit]) ++next;
  bit_index_ = next;
  bit_event_ = scheduler_.at(frame_start_ + tx_format_.bits(2 * next), *this, kBitBoundary);
}

void Uart::on_event(unsigned what, std::uint64_t) {
  if (what == kBitBoundary) {
    bit_boundary();
    return;
  }
  // The receive time-out: data waited in the FIFO for 32 bit times.
  timeout_event_ = 0;
  if (rx_fifo_.empty()) return;
  ris_ |= kRtRis;
  update_irq();
}

void Uart::bit_boundary() {
  bit_event_ = 0;
  if (bit_index_ < frame_.size()) {
    set_line(frame_[bit_index_]);
    schedule_next_change(bit_index_);
    return;
  }
  shifting_ = false;
  if ((reg(kLcrh) & kLcrhBrk) != 0) set_line(false);
  if ((reg(kCtl) & kCtlEot) != 0 && fifo_.empty()) {
    ris_ |= kTxRis;  // end of transmission: the last stop bit has left
    update_irq();
  }
  try_start();
}

void Uart::after_pop(std::size_t level_before) {
  if ((reg(kCtl) & kCtlEot) != 0) return;
  const bool fifo_mode = (reg(kLcrh) & kLcrhFen) != 0;
  const std::size_t threshold = fifo_mode ? tx_threshold() : 0;
  if (level_before > threshold && fifo_.size() <= threshold) {
    ris_ |= kTxRis;
    update_irq();
  }
}

// A character is taken in at its stop bit's middle. With the FIFO full it is
// lost and the overrun is flagged at once (UARTRSR, OERIS); the FIFO keeps its
// contents, and the next character that gets in carries OE in UARTDR.
void Uart::receive(const SerialFrame& frame) {
  if (rx_fifo_.size() >= capacity()) {
    rsr_ |= kOe;
    overrun_pending_ = true;
    ris_ |= kOeRis;
    update_irq();
    return;
  }
  std::uint16_t status = 0;
  if (frame.framing_error) status |= kFe;
  if (frame.parity_error) status |= kPe;
  if (frame.brk) status |= kBe;
  if (overrun_pending_) status |= kOe;
  overrun_pending_ = false;
  rx_fifo_.push_back(static_cast<std::uint16_t>(frame.data | (status << 8)));
  if (status & kFe) ris_ |= kFeRis;
  if (status & kPe) ris_ |= kPeRis;
  if (status & kBe) ris_ |= kBeRis;
  update_rx_level();
  scheduler_.cancel(timeout_event_);
  const std::optional<SerialFormat> f = format();
  const std::uint64_t samples = (reg(kCtl) & kCtlHse) != 0 ? 8 : 16;
  if (f) {
    timeout_event_ = scheduler_.after(f->bits(2 * kTimeoutSampleClocks / samples), *this, kReceiveTimeout);
  }
  update_irq();
}

// RXRIS follows the FIFO level: set when it reaches the trigger level (any
// character without the FIFO), cleared when reads bring it below.
void Uart::update_rx_level() {
  if (rx_fifo_.size() >= rx_threshold()) ris_ |= kRxRis;
  else ris_ &= ~kRxRis;
}

void Uart::pop_rx() {
  if (rx_fifo_.empty()) return;
  const std::uint16_t entry = rx_fifo_.front();
  rx_fifo_.pop_front();
  // UARTRSR shows the status of the character just read, and an overrun since.
  rsr_ = (rsr_ & kOe) | ((entry >> 8) & (kFe | kPe | kBe));
  if (rx_fifo_.empty()) ris_ &= ~kRtRis;
  update_rx_level();
  update_irq();
}

void Uart::update_irq() { irq_.drive((ris_ & reg(kIm)) != 0); }

// All but UARTDR, whose read takes a character from the receive FIFO.
bool Uart::steady_value(const Hit& hit) const { return hit.slot != kDr; }

std::uint32_t Uart::value_of(const Hit& hit) const {
  switch (hit.slot) {
    case kDr: return rx_fifo_.empty() ? 0u : rx_fifo_.front();
    case kRsr: return rsr_;
    case kFr: return flags();
    case kRis: return ris_;
    case kMis: return ris_ & reg(kIm);
    default: return stored(hit.slot);
  }
}

void Uart::after_read(const Hit& hit) {
  if (hit.slot == kDr) pop_rx();
}

void Uart::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  switch (hit.slot) {
    case kDr: {
      stored(kDr) = 0;
      if ((w.mask & 0xFF) == 0) break;
      if (fifo_.size() >= capacity()) {
        ++dropped_;
        break;
      }
      fifo_.push_back(static_cast<std::uint8_t>(w.value));
      // Filling the FIFO above the trigger level withdraws the transmit interrupt.
      const std::size_t threshold = (reg(kLcrh) & kLcrhFen) != 0 ? tx_threshold() : 0;
      if ((reg(kCtl) & kCtlEot) == 0 && fifo_.size() > threshold) {
        ris_ &= ~kTxRis;
        update_irq();
      }
      try_start();
      break;
    }
    case kRsr: rsr_ = 0; break;  // UARTECR: any write clears the receive errors
    case kLcrh:
      // Writing UARTLCRH latches the divisor from UARTIBRD/UARTFBRD.
      latched_ibrd_ = reg(kIbrd);
      latched_fbrd_ = reg(kFbrd);
      if (!shifting_) set_line((reg(kLcrh) & kLcrhBrk) == 0);
      update_rx_level();
      update_irq();
      try_start();
      break;
    case kCtl:
      // Disabling lets the character on the wire finish; nothing more starts.
      if (((before & ~reg(kCtl)) & (kCtlUarten | kCtlRxe)) != 0) receiver_.abort();
      try_start();
      break;
    case kIfls:
      update_rx_level();
      update_irq();
      break;
    case kIm: update_irq(); break;
    case kIcr:
      ris_ &= ~w.value;  // write 1 to clear
      update_irq();
      break;
    case kCc: try_start(); break;
    default: break;
  }
}

void Uart::save_state(StateWriter& out) const {
  RegisterModel::save_state(out);
  out.flag(irq_.level());
  out.u32(ris_);
  out.u32(rsr_);
  out.u32(latched_ibrd_);
  out.u32(latched_fbrd_);
  out.u32(static_cast<std::uint32_t>(fifo_.size()));
  for (std::uint8_t b : fifo_) out.u8(b);
  out.flag(shifting_);
  out.u32(static_cast<std::uint32_t>(frame_.size()));
  for (bool level : frame_) out.flag(level);
  out.u64(bit_index_);
  out.u64(frame_start_);
  save_format(out, tx_format_);
  out.u64(bit_event_);
  out.flag(line_level_);
  out.u64(dropped_);
  receiver_.save_state(out);
  out.u32(static_cast<std::uint32_t>(rx_fifo_.size()));
  for (std::uint16_t c : rx_fifo_) out.u32(c);
  out.flag(overrun_pending_);
  out.u64(timeout_event_);
}

void Uart::load_state(StateReader& in) {
  RegisterModel::load_state(in);
  irq_.restore(in.flag());
  ris_ = in.u32();
  rsr_ = in.u32();
  latched_ibrd_ = in.u32();
  latched_fbrd_ = in.u32();
  // The FIFOs hold 16 entries; a frame at most 12 bits.
  fifo_.resize(in.count(16, std::string(name()) + "'s transmit FIFO"));
  for (std::uint8_t& b : fifo_) b = in.u8();
  shifting_ = in.flag();
  frame_.resize(in.count(16, std::string(name()) + "'s frame"));
  for (std::size_t i = 0; i < frame_.size(); ++i) frame_[i] = in.flag();
  bit_index_ = in.u64();
  if (bit_index_ > frame_.size()) throw StateError("the state is corrupt: " + std::string(name()) + "'s bit index");
  frame_start_ = in.u64();
  tx_format_ = load_format(in);
  bit_event_ = in.u64();
  line_level_ = in.flag();
  dropped_ = in.u64();
  receiver_.load_state(in);
  rx_fifo_.resize(in.count(16, std::string(name()) + "'s receive FIFO"));
  for (std::uint16_t& c : rx_fifo_) c = static_cast<std::uint16_t>(in.u32() & 0x0FFF);
  overrun_pending_ = in.flag();
  timeout_event_ = in.u64();
}

}  // namespace sonvel::sim
