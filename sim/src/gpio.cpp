#include "sonvel/sim/gpio.hpp"

#include <stdexcept>

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

// Bits of the modelled registers whose function is not modelled: a pin's
// analog function and its ADC and uDMA triggers (the board has neither).
constexpr UnmodelledBit kAmselUnmodelled[] = {{0, "GPIOAMSEL"}, {1, "GPIOAMSEL"}, {2, "GPIOAMSEL"}, {3, "GPIOAMSEL"},
                                              {4, "GPIOAMSEL"}, {5, "GPIOAMSEL"}, {6, "GPIOAMSEL"}, {7, "GPIOAMSEL"}};
constexpr UnmodelledBit kAdcctlUnmodelled[] = {{0, "ADCEN"}, {1, "ADCEN"}, {2, "ADCEN"}, {3, "ADCEN"},
                                               {4, "ADCEN"}, {5, "ADCEN"}, {6, "ADCEN"}, {7, "ADCEN"}};
constexpr UnmodelledBit kDmactlUnmodelled[] = {{0, "DMAEN"}, {1, "DMAEN"}, {2, "DMAEN"}, {3, "DMAEN"},
                                               {4, "DMAEN"}, {5, "DMAEN"}, {6, "DMAEN"}, {7, "DMAEN"}};

// The registers of a GPIO port (TM4C123GH6PM datasheet, GPIO register map).
// Reset values that differ by port (the JTAG pins of port C, the locked
// pins, the port control of the pins with a default function) are set in reset().
constexpr RegisterDecl kRegisters[] = {
    {0x000, "GPIODATA", 0, RegAccess::RW, 0xFF, 0, 1, 256},
    {0x400, "GPIODIR", 0, RegAccess::RW, 0xFF},
    {0x404, "GPIOIS", 0, RegAccess::RW, 0xFF},
    {0x408, "GPIOIBE", 0, RegAccess::RW, 0xFF},
    {0x40C, "GPIOIEV", 0, RegAccess::RW, 0xFF},
    {0x410, "GPIOIM", 0, RegAccess::RW, 0xFF},
    {0x414, "GPIORIS", 0, RegAccess::RO},
    {0x418, "GPIOMIS", 0, RegAccess::RO},
    {0x41C, "GPIOICR", 0, RegAccess::WO},
    {0x420, "GPIOAFSEL", 0, RegAccess::RW, 0xFF},
    {0x500, "GPIODR2R", 0xFF, RegAccess::RW, 0xFF},
    {0x504, "GPIODR4R", 0, RegAccess::RW, 0xFF},
    {0x508, "GPIODR8R", 0, RegAccess::RW, 0xFF},
    {0x50C, "GPIOODR", 0, RegAccess::RW, 0xFF},
    {0x510, "GPIOPUR", 0, RegAccess::RW, 0xFF},
    {0x514, "GPIOPDR", 0, RegAccess::RW, 0xFF},
    {0x518, "GPIOSLR", 0, RegAccess::RW, 0xFF},
    {0x51C, "GPIODEN", 0, RegAccess::RW, 0xFF},
    {0x520, "GPIOLOCK", 1, RegAccess::RW},
    {0x524, "GPIOCR", 0xFF, RegAccess::RW, 0xFF},
    {.offset = 0x528, .name = "GPIOAMSEL", .writable = 0xFF, .unmodelled = kAmselUnmodelled},
    {0x52C, "GPIOPCTL", 0, RegAccess::RW},
    {.offset = 0x530, .name = "GPIOADCCTL", .writable = 0xFF, .unmodelled = kAdcctlUnmodelled},
    {.offset = 0x534, .name = "GPIODMACTL", .writable = 0xFF, .unmodelled = kDmactlUnmodelled},
    {0xFD0, "GPIOPeriphID4", 0x00, RegAccess::RO},
    {0xFD4, "GPIOPeriphID5", 0x00, RegAccess::RO},
    {0xFD8, "GPIOPeriphID6", 0x00, RegAccess::RO},
    {0xFDC, "GPIOPeriphID7", 0x00, RegAccess::RO},
    {0xFE0, "GPIOPeriphID0", 0x61, RegAccess::RO},
    {0xFE4, "GPIOPeriphID1", 0x00, RegAccess::RO},
    {0xFE8, "GPIOPeriphID2", 0x18, RegAccess::RO},
    {0xFEC, "GPIOPeriphID3", 0x01, RegAccess::RO},
    {0xFF0, "GPIOPCellID0", 0x0D, RegAccess::RO},
    {0xFF4, "GPIOPCellID1", 0xF0, RegAccess::RO},
    {0xFF8, "GPIOPCellID2", 0x05, RegAccess::RO},
    {0xFFC, "GPIOPCellID3", 0xB1, RegAccess::RO},
};

constexpr unsigned kData = slot_of(kRegisters, "GPIODATA");
constexpr unsigned kDir = slot_of(kRegisters, "GPIODIR");
constexpr unsigned kIs = slot_of(kRegisters, "GPIOIS");
constexpr unsigned kIbe = slot_of(kRegisters, "GPIOIBE");
constexpr unsigned kIev = slot_of(kRegisters, "GPIOIEV");
constexpr unsigned kIm = slot_of(kRegisters, "GPIOIM");
constexpr unsigned kRis = slot_of(kRegisters, "GPIORIS");
constexpr unsigned kMis = slot_of(kRegisters, "GPIOMIS");
constexpr unsigned kIcr = slot_of(kRegisters, "GPIOICR");
constexpr unsigned kAfsel = slot_of(kRegisters, "GPIOAFSEL");
constexpr unsigned kDr2r = slot_of(kRegisters, "GPIODR2R");
constexpr unsigned kDr4r = slot_of(kRegisters, "GPIODR4R");
constexpr unsigned kDr8r = slot_of(kRegisters, "GPIODR8R");
constexpr unsigned kOdr = slot_of(kRegisters, "GPIOODR");
constexpr unsigned kPur = slot_of(kRegisters, "GPIOPUR");
constexpr unsigned kPdr = slot_of(kRegisters, "GPIOPDR");
constexpr unsigned kDen = slot_of(kRegisters, "GPIODEN");
constexpr unsigned kLock = slot_of(kRegisters, "GPIOLOCK");
constexpr unsigned kCr = slot_of(kRegisters, "GPIOCR");
constexpr unsigned kPctl = slot_of(kRegisters, "GPIOPCTL");

std::uint8_t bit(unsigned pin) { return static_cast<std::uint8_t>(1u << pin); }

void check_pin(unsigned pin) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0 to 7");
}

}  // namespace

unsigned GpioPort::index_of(char letter) {
  if (letter < 'A' || letter > 'F') {
    throw std::invalid_argument(std::string("GPIO port must be A to F, not '") + letter + "'");
  }
  return static_cast<unsigned>(letter - 'A');
}

GpioPort::GpioPort(char letter, IrqLine irq)
    : RegisterModel(chip::kGpio[index_of(letter)], kRegisters),
      letter_(letter),
      irq_(std::move(irq)) {
  reset();
}

// Out of reset the JTAG pins (PC0-3) are in their debug function with
// pull-ups; they and the NMI pins (PD7, PF0) are locked: their GPIOCR bits are
// clear until the port is unlocked. PA0-1 (UART0), PA2-5 (SSI0) and PB2-3
// (I2C0) have their function preselected in GPIOPCTL, with AFSEL still clear.
void GpioPort::reset() {
  RegisterModel::reset();
  switch (letter_) {
    case 'A': stored(kPctl) = 0x00222211; break;
    case 'B': stored(kPctl) = 0x00003300; break;
    case 'C':
      protected_pins_ = 0x0F;
      stored(kAfsel) = 0x0F;
      stored(kDen) = 0x0F;
      stored(kPur) = 0x0F;
      stored(kPctl) = 0x00001111;
      break;
    case 'D': protected_pins_ = 0x80; break;
    case 'F': protected_pins_ = 0x01; break;
    default: break;
  }
  stored(kCr) = static_cast<std::uint8_t>(~protected_pins_);
  // The outside world and the peripherals' wiring are not the port's state;
  // the pins take their reset levels, which listeners hear.
  settle();
  ris_ = 0;
  update_irq();
}

unsigned GpioPort::pctl_function(unsigned pin) const { return (stored(kPctl) >> (4 * pin)) & 0xF; }

std::uint8_t GpioPort::alternate_driven() const {
  const std::uint8_t selected = reg8(kAfsel) & reg8(kDen);
  std::uint8_t driven = 0;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((selected & bit(pin)) != 0 && (alt_present_[pin] >> pctl_function(pin) & 1u) != 0) driven |= bit(pin);
  }
  return driven;
}

std::uint8_t GpioPort::alternate_level() const {
  std::uint8_t level = 0;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((alt_level_[pin] >> pctl_function(pin) & 1u) != 0) level |= bit(pin);
  }
  return level;
}

// A pad is driven by its selected alternate function, or by the data register
// (a GPIO output with its digital function enabled; an open-drain output only
// drives low); otherwise it takes the level the outside drives, else its pull
// resistor, else reads low.
std::uint8_t GpioPort::compute_levels() const {
  const std::uint8_t data = reg8(kData), afsel = reg8(kAfsel), den = reg8(kDen);
  const std::uint8_t alt = alternate_driven();
  const std::uint8_t gpio_out = static_cast<std::uint8_t>(reg8(kDir) & ~afsel & den);
  const std::uint8_t gpio_drives = static_cast<std::uint8_t>(gpio_out & ~(reg8(kOdr) & data));
  const std::uint8_t outside =
      static_cast<std::uint8_t>((driven_ & driven_level_) | (~driven_ & reg8(kPur)));
  return static_cast<std::uint8_t>((alt & alternate_level()) | (gpio_drives & ~alt & data) |
                                   (~alt & ~gpio_drives & outside));
}

// The edge detector works on the digital input path, which also sees a pin
// that the port drives itself (an output's own edges latch in GPIORIS too).
void GpioPort::settle() {
  const std::uint8_t old_levels = levels_;
  const std::uint8_t old_input = input_;
  const std::uint8_t is = reg8(kIs), ibe = reg8(kIbe), iev = reg8(kIev);
  levels_ = compute_levels();
  input_ = static_cast<std::uint8_t>(levels_ & reg8(kDen));

  const std::uint8_t changed = static_cast<std::uint8_t>(old_input ^ input_);
  const std::uint8_t rising = changed & input_;
  const std::uint8_t falling = static_cast<std::uint8_t>(changed & ~input_);
  const std::uint8_t edge_pins = static_cast<std::uint8_t>(~is);
  const std::uint8_t single = static_cast<std::uint8_t>(~ibe);
  const std::uint8_t detected = static_cast<std::uint8_t>(
      edge_pins & ((ibe & changed) | (single & iev & rising) | (single & ~iev & falling)));
  const std::uint8_t level_active = static_cast<std::uint8_t>((iev & input_) | (~iev & ~input_));
  ris_ = static_cast<std::uint8_t>((ris_ & ~is) | detected | (is & level_active));
  update_irq();

  const std::uint8_t pin_changes = old_levels ^ levels_;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((pin_changes & bit(pin)) == 0) continue;
    const bool level = (levels_ & bit(pin)) != 0;
    for (const auto& listener : listeners_[pin]) listener(level);
  }
  const std::uint8_t selected = reg8(kAfsel) & reg8(kDen);
  for (AlternateInput& in : alt_inputs_) {
    const bool routed = (selected & bit(in.pin)) != 0 && pctl_function(in.pin) == in.function;
    const bool level = routed ? (levels_ & bit(in.pin)) != 0 : true;
    if (level == in.level) continue;
    in.level = level;
    in.listener(level);
  }
}

void GpioPort::update_irq() { irq_.drive((ris_ & reg8(kIm)) != 0); }

// Pin levels change only at events (the sensor, a driven input) or writes.
bool GpioPort::steady_value(const Hit&) const { return true; }

std::uint32_t GpioPort::value_of(const Hit& hit) const {
  switch (hit.slot) {
    case kData: {
      const std::uint8_t mask = static_cast<std::uint8_t>(hit.offset >> 2);
      const std::uint8_t outputs = static_cast<std::uint8_t>(reg8(kDir) & ~reg8(kAfsel));
      return static_cast<std::uint8_t>(((outputs & reg8(kData)) | (~outputs & input_)) & mask);
    }
    case kRis: return ris_;
    case kMis: return ris_ & reg8(kIm);
    default: return stored(hit.slot);
  }
}

void GpioPort::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  std::uint32_t& value = stored(hit.slot);
  const std::uint8_t cr = reg8(kCr);
  switch (hit.slot) {
    case kData: {
      const std::uint32_t mask = (hit.offset >> 2) & 0xFF;
      value = (before & ~mask) | (value & mask);
      break;
    }
    case kIcr:
      if ((w.mask & 0xFF) != 0) ris_ = static_cast<std::uint8_t>(ris_ & ~w.value);
      break;
    case kAfsel:
    case kDen:
      // AFSEL, PUR, PDR and DEN change only for pins whose GPIOCR bit is set.
      value = (before & ~cr) | (value & cr);
      break;
    case kPur:
    case kPdr: {
      value = (before & ~cr) | (value & cr);
      // A pull-up and a pull-down exclude each other.
      std::uint32_t& other = stored(hit.slot == kPur ? kPdr : kPur);
      other &= ~(value & ~before);
      break;
    }
    case kDr2r:
    case kDr4r:
    case kDr8r:
      // The three drive strengths exclude each other: selecting one clears the others.
      for (unsigned s : {kDr2r, kDr4r, kDr8r})
        if (s != hit.slot) stored(s) &= ~(value & ~before);
      break;
    case kLock: value = (w.mask == 0xFFFFFFFFu && w.value == kUnlockKey) ? 0u : 1u; break;
    case kCr:
      if (stored(kLock) != 0) value = before;
      else value = static_cast<std::uint8_t>((value & protected_pins_) | ~protected_pins_);
      break;
    default: break;
  }
  settle();
}

void GpioPort::drive_input(unsigned pin, bool level) {
  check_pin(pin);
  driven_ |= bit(pin);
  driven_level_ = static_cast<std::uint8_t>(level ? (driven_level_ | bit(pin)) : (driven_level_ & ~bit(pin)));
  settle();
}

void GpioPort::release_input(unsigned pin) {
  check_pin(pin);
  driven_ = static_cast<std::uint8_t>(driven_ & ~bit(pin));
  settle();
}

void GpioPort::set_alternate_output(unsigned pin, unsigned function, bool level) {
  check_pin(pin);
  const std::uint16_t f = static_cast<std::uint16_t>(1u << (function & 0xF));
  alt_present_[pin] |= f;
  alt_level_[pin] = static_cast<std::uint16_t>(level ? (alt_level_[pin] | f) : (alt_level_[pin] & ~f));
  settle();
}

void GpioPort::on_alternate_input(unsigned pin, unsigned function, LevelListener listener) {
  check_pin(pin);
  alt_inputs_.push_back(AlternateInput{pin, function & 0xF, std::move(listener), true});
  settle();
  AlternateInput& in = alt_inputs_.back();
  in.listener(in.level);
}

bool GpioPort::pin_level(unsigned pin) const { return pin < 8 && (levels_ & bit(pin)) != 0; }

void GpioPort::on_pin_change(unsigned pin, LevelListener listener) {
  check_pin(pin);
  listeners_[pin].push_back(std::move(listener));
}

void GpioPort::save_state(StateWriter& out) const {
  RegisterModel::save_state(out);
  out.flag(irq_.level());
  out.u8(protected_pins_);
  out.u8(ris_);
  out.u8(driven_);
  out.u8(driven_level_);
  for (unsigned pin = 0; pin < 8; ++pin) {
    out.u32(alt_present_[pin]);
    out.u32(alt_level_[pin]);
  }
  out.u8(levels_);
  out.u8(input_);
  out.u32(static_cast<std::uint32_t>(alt_inputs_.size()));
  for (const AlternateInput& a : alt_inputs_) out.flag(a.level);
}

void GpioPort::load_state(StateReader& in) {
  RegisterModel::load_state(in);
  irq_.restore(in.flag());
  protected_pins_ = in.u8();
  ris_ = in.u8();
  driven_ = in.u8();
  driven_level_ = in.u8();
  for (unsigned pin = 0; pin < 8; ++pin) {
    alt_present_[pin] = static_cast<std::uint16_t>(in.u32());
    alt_level_[pin] = static_cast<std::uint16_t>(in.u32());
  }
  levels_ = in.u8();
  input_ = in.u8();
  in.expect_u32(static_cast<std::uint32_t>(alt_inputs_.size()), std::string(name()) + "'s alternate inputs");
  for (AlternateInput& a : alt_inputs_) a.level = in.flag();
}

}  // namespace sonvel::sim
