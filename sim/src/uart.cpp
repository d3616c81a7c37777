#include "sonvel/sim/uart.hpp"

#include <stdexcept>

#include "register_lanes.hpp"
#include "register_table.hpp"

namespace sonvel::sim {
namespace {

// Register offsets of a UART (TM4C123GH6PM datasheet, 14.6).
constexpr std::uint32_t kDr = 0x000;
constexpr std::uint32_t kRsr = 0x004;  // UARTRSR on read, UARTECR on write
constexpr std::uint32_t kFr = 0x018;
constexpr std::uint32_t kIlpr = 0x020;
constexpr std::uint32_t kIbrd = 0x024;
constexpr std::uint32_t kFbrd = 0x028;
constexpr std::uint32_t kLcrh = 0x02C;
constexpr std::uint32_t kCtl = 0x030;
constexpr std::uint32_t kIfls = 0x034;
constexpr std::uint32_t kIm = 0x038;
constexpr std::uint32_t kRis = 0x03C;
constexpr std::uint32_t kMis = 0x040;
constexpr std::uint32_t kIcr = 0x044;
constexpr std::uint32_t kDmactl = 0x048;
constexpr std::uint32_t k9BitAddr = 0x0A4;
constexpr std::uint32_t k9BitAmask = 0x0A8;
constexpr std::uint32_t kPp = 0xFC0;
constexpr std::uint32_t kCc = 0xFC8;
constexpr std::uint32_t kPeriphId4 = 0xFD0;
constexpr std::uint32_t kPCellId0 = 0xFF0;

// UARTFR.
constexpr std::uint32_t kFrBusy = 1u << 3;
constexpr std::uint32_t kFrRxfe = 1u << 4;
constexpr std::uint32_t kFrTxff = 1u << 5;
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
constexpr std::uint32_t kCtlWritable = 0x0000CBBF;
// UARTRIS / UARTIM / UARTICR: the transmit interrupt.
constexpr std::uint32_t kTxRis = 1u << 5;
constexpr std::uint32_t kImWritable = 0x000017F2;
// UARTCC clock sources.
constexpr std::uint32_t kCcSystem = 0x0;
constexpr std::uint32_t kCcPiosc = 0x5;
constexpr std::uint32_t kPioscHz = 16'000'000;

constexpr std::size_t kFifoDepth = 16;
// UARTPP: smart card and 9-bit support.
constexpr std::uint32_t kPpValue = 0x3;
// UARTPCellID0-3: the PrimeCell identification.
constexpr std::uint32_t kPCellIds[4] = {0x0D, 0xF0, 0x05, 0xB1};

constexpr registers::Entry kRegisters[] = {
    {kDr, "UARTDR", true},           {kRsr, "UARTRSR", true},       {kFr, "UARTFR", true},
    {kIlpr, "UARTILPR", true},       {kIbrd, "UARTIBRD", true},     {kFbrd, "UARTFBRD", true},
    {kLcrh, "UARTLCRH", true},       {kCtl, "UARTCTL", true},       {kIfls, "UARTIFLS", true},
    {kIm, "UARTIM", true},           {kRis, "UARTRIS", true},       {kMis, "UARTMIS", true},
    {kIcr, "UARTICR", true},         {kDmactl, "UARTDMACTL", true}, {k9BitAddr, "UART9BITADDR", false},
    {k9BitAmask, "UART9BITAMASK", false}, {kPp, "UARTPP", true},    {kCc, "UARTCC", true},
    {0xFD0, "UARTPeriphID4", false}, {0xFD4, "UARTPeriphID5", false}, {0xFD8, "UARTPeriphID6", false},
    {0xFDC, "UARTPeriphID7", false}, {0xFE0, "UARTPeriphID0", false}, {0xFE4, "UARTPeriphID1", false},
    {0xFE8, "UARTPeriphID2", false}, {0xFEC, "UARTPeriphID3", false}, {0xFF0, "UARTPCellID0", true},
    {0xFF4, "UARTPCellID1", true},   {0xFF8, "UARTPCellID2", true},   {0xFFC, "UARTPCellID3", true},
};

}  // namespace

Uart::Uart(unsigned index, Scheduler& scheduler, const SystemControl& clock, IrqLine irq)
    : index_(index), scheduler_(scheduler), clock_(clock), irq_(std::move(irq)) {
  if (index > 7) throw std::invalid_argument("UART index must be 0 to 7");
}

std::string_view Uart::name() const {
  static const char* const kNames[8] = {"UART0", "UART1", "UART2", "UART3",
                                        "UART4", "UART5", "UART6", "UART7"};
  return kNames[index_];
}

std::uint32_t Uart::base() const { return 0x4000C000 + 0x1000 * index_; }

std::string Uart::register_name(std::uint32_t offset) const {
  return registers::name_of(registers::find(kRegisters, offset & ~3u));
}

bool Uart::gated(ClockGate& gate) const {
  gate = ClockGate{0x618, index_};
  return true;
}

void Uart::on_tx_level(LevelListener listener) {
  listener(line_level_);
  level_listeners_.push_back(std::move(listener));
}

void Uart::on_byte(std::function<void(std::uint8_t, Picos)> listener) {
  byte_listeners_.push_back(std::move(listener));
}

std::size_t Uart::capacity() const { return (lcrh_ & kLcrhFen) != 0 ? kFifoDepth : 1; }

// UARTIFLS.TXIFLSEL: the transmit interrupt comes when the FIFO drains to
// 1/8, 1/4, 1/2 (reset), 3/4 or 7/8 of its 16 entries.
std::size_t Uart::tx_threshold() const {
  static constexpr std::size_t kLevels[5] = {2, 4, 8, 12, 14};
  const std::uint32_t select = ifls_ & 0x7;
  return select < 5 ? kLevels[select] : 8;
}

std::uint32_t Uart::uart_clock_hz() const {
  switch (cc_ & 0xF) {
    case kCcSystem: return clock_.sysclk_hz();
    case kCcPiosc: return kPioscHz;
    default: return 0;  // reserved encodings: no baud clock
  }
}

Picos Uart::bit_time() const {
  const std::uint64_t hz = uart_clock_hz();
  const std::uint64_t divisor64 = 64ull * latched_ibrd_ + latched_fbrd_;
  if (hz == 0 || latched_ibrd_ == 0) return 0;
  const std::uint64_t samples = (ctl_ & kCtlHse) != 0 ? 8 : 16;
  return static_cast<Picos>(static_cast<unsigned __int128>(divisor64) * samples * kPicosPerSecond /
                            (64ull * hz));
}

std::uint32_t Uart::flags() const {
  std::uint32_t fr = kFrRxfe;  // nothing is ever received
  if (shifting_ || !fifo_.empty()) fr |= kFrBusy;
  if (fifo_.empty()) fr |= kFrTxfe;
  if (fifo_.size() >= capacity()) fr |= kFrTxff;
  return fr;
}

void Uart::set_line(bool level) {
  if (level == line_level_) return;
  line_level_ = level;
  for (const auto& listener : level_listeners_) listener(level);
}

void Uart::try_start() {
  if (shifting_ || fifo_.empty()) return;
  if ((ctl_ & kCtlUarten) == 0 || (ctl_ & kCtlTxe) == 0) return;
  if ((lcrh_ & kLcrhBrk) != 0) return;
  if (bit_time() == 0) return;
  start_frame();
}

// Start bit low, 5-8 data bits least significant first, the parity bit if
// enabled (even, odd or stuck with SPS), one or two stop bits high.
void Uart::start_frame() {
  const std::size_t level_before = fifo_.size();
  const std::uint8_t byte = fifo_.front();
  fifo_.pop_front();
  const unsigned data_bits = 5 + ((lcrh_ >> kLcrhWlenShift) & 0x3);
  frame_.clear();
  frame_.push_back(false);
  unsigned ones = 0;
  for (unsigned i = 0; i < data_bits; ++i) {
    const bool b = ((byte >> i) & 1u) != 0;
    ones += b ? 1 : 0;
    frame_.push_back(b);
  }
  if ((lcrh_ & kLcrhPen) != 0) {
    const bool even = (lcrh_ & kLcrhEps) != 0;
    if ((lcrh_ & kLcrhSps) != 0) {
      frame_.push_back(!even);  // stick parity: EPS set sends 0, clear sends 1
    } else {
      frame_.push_back(even ? (ones % 2) != 0 : (ones % 2) == 0);
    }
  }
  frame_.push_back(true);
  if ((lcrh_ & kLcrhStp2) != 0) frame_.push_back(true);

  shifting_ = true;
  bit_index_ = 0;
  frame_start_ = scheduler_.now();
  bit_numerator_ = (64ull * latched_ibrd_ + latched_fbrd_) * ((ctl_ & kCtlHse) != 0 ? 8u : 16u);
  bit_denominator_ = 64ull * uart_clock_hz();
  for (const auto& listener : byte_listeners_) listener(byte, frame_start_);
  set_line(frame_[0]);
  after_pop(level_before);
  const Picos first = static_cast<Picos>(static_cast<unsigned __int128>(bit_numerator_) *
                                         kPicosPerSecond / bit_denominator_);
  bit_event_ = scheduler_.at(frame_start_ + first, [this] { bit_boundary(); });
}

// Bit boundaries are placed from the frame's start, so that rounding to
// picoseconds never accumulates over a frame.
void Uart::bit_boundary() {
  bit_event_ = 0;
  ++bit_index_;
  if (bit_index_ < frame_.size()) {
    set_line(frame_[bit_index_]);
    const Picos next = frame_start_ + static_cast<Picos>(static_cast<unsigned __int128>(bit_numerator_) *
                                                         (bit_index_ + 1) * kPicosPerSecond /
                                                         bit_denominator_);
    bit_event_ = scheduler_.at(next, [this] { bit_boundary(); });
    return;
  }
  shifting_ = false;
  if ((lcrh_ & kLcrhBrk) != 0) set_line(false);
  if ((ctl_ & kCtlEot) != 0 && fifo_.empty()) {
    ris_ |= kTxRis;  // end of transmission: the last stop bit has left
    update_irq();
  }
  try_start();
}

void Uart::after_pop(std::size_t level_before) {
  if ((ctl_ & kCtlEot) != 0) return;
  const bool fifo_mode = (lcrh_ & kLcrhFen) != 0;
  const std::size_t threshold = fifo_mode ? tx_threshold() : 0;
  if (level_before > threshold && fifo_.size() <= threshold) {
    ris_ |= kTxRis;
    update_irq();
  }
}

void Uart::update_irq() {
  irq_.drive((ris_ & im_) != 0);
}

Access Uart::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const std::uint32_t reg = offset & ~3u;
  value = 0;
  if (const Access a = registers::access_to(registers::find(kRegisters, reg)); a != Access::Ok) return a;
  std::uint32_t word = 0;
  switch (reg) {
    case kDr: word = 0; break;   // the receive FIFO is always empty
    case kRsr: word = 0; break;  // no receive errors
    case kFr: word = flags(); break;
    case kIlpr: word = ilpr_; break;
    case kIbrd: word = ibrd_; break;
    case kFbrd: word = fbrd_; break;
    case kLcrh: word = lcrh_; break;
    case kCtl: word = ctl_; break;
    case kIfls: word = ifls_; break;
    case kIm: word = im_; break;
    case kRis: word = ris_; break;
    case kMis: word = ris_ & im_; break;
    case kIcr: word = 0; break;  // write-only
    case kDmactl: word = dmactl_; break;
    case kPp: word = kPpValue; break;
    case kCc: word = cc_; break;
    default:
      if (reg >= kPCellId0) word = kPCellIds[(reg - kPCellId0) / 4];
      break;
  }
  value = lanes::word_read(offset, size, word);
  return Access::Ok;
}

Access Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const lanes::WordWrite w = lanes::word_write(offset, size, value);
  if (const Access a = registers::access_to(registers::find(kRegisters, w.offset)); a != Access::Ok) return a;
  switch (w.offset) {
    case kDr: {
      if ((w.mask & 0xFF) == 0) break;
      if (fifo_.size() >= capacity()) {
        ++dropped_;
        break;
      }
      fifo_.push_back(static_cast<std::uint8_t>(w.value));
      // Filling the FIFO above the trigger level withdraws the transmit interrupt.
      const std::size_t threshold = (lcrh_ & kLcrhFen) != 0 ? tx_threshold() : 0;
      if ((ctl_ & kCtlEot) == 0 && fifo_.size() > threshold) {
        ris_ &= ~kTxRis;
        update_irq();
      }
      try_start();
      break;
    }
    case kRsr: break;  // UARTECR: clears receive errors, of which there are none
    case kIlpr: ilpr_ = lanes::merged(ilpr_, w) & 0xFF; break;
    case kIbrd: ibrd_ = lanes::merged(ibrd_, w) & 0xFFFF; break;
    case kFbrd: fbrd_ = lanes::merged(fbrd_, w) & 0x3F; break;
    case kLcrh: {
      // Writing UARTLCRH latches the divisor from UARTIBRD/UARTFBRD.
      lcrh_ = lanes::merged(lcrh_, w) & 0xFF;
      latched_ibrd_ = ibrd_;
      latched_fbrd_ = fbrd_;
      if (!shifting_) set_line((lcrh_ & kLcrhBrk) == 0);
      try_start();
      break;
    }
    case kCtl:
      // Disabling lets the character on the wire finish; nothing more starts.
      ctl_ = lanes::merged(ctl_, w) & kCtlWritable;
      try_start();
      break;
    case kIfls: ifls_ = lanes::merged(ifls_, w) & 0x3F; break;
    case kIm:
      im_ = lanes::merged(im_, w) & kImWritable;
      update_irq();
      break;
    case kIcr:
      ris_ &= ~w.value;  // write 1 to clear
      update_irq();
      break;
    case kDmactl: dmactl_ = lanes::merged(dmactl_, w) & 0x7; break;
    case kCc:
      cc_ = lanes::merged(cc_, w) & 0xF;
      try_start();
      break;
    default: break;  // UARTFR, UARTRIS, UARTMIS, UARTPP and the ID registers are read-only
  }
  return Access::Ok;
}

}  // namespace sonvel::sim
