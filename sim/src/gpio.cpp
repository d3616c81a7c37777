#include "sonvel/sim/gpio.hpp"

#include <stdexcept>

#include "register_lanes.hpp"
#include "register_table.hpp"

namespace sonvel::sim {
namespace {

// Register offsets of a GPIO port (TM4C123GH6PM datasheet, 10.5).
constexpr std::uint32_t kDataEnd = 0x3FC;  // GPIODATA spans 0x000-0x3FC; address bits 9:2 mask it
constexpr std::uint32_t kDir = 0x400;
constexpr std::uint32_t kIs = 0x404;
constexpr std::uint32_t kIbe = 0x408;
constexpr std::uint32_t kIev = 0x40C;
constexpr std::uint32_t kIm = 0x410;
constexpr std::uint32_t kRis = 0x414;
constexpr std::uint32_t kMis = 0x418;
constexpr std::uint32_t kIcr = 0x41C;
constexpr std::uint32_t kAfsel = 0x420;
constexpr std::uint32_t kDr2r = 0x500;
constexpr std::uint32_t kDr4r = 0x504;
constexpr std::uint32_t kDr8r = 0x508;
constexpr std::uint32_t kOdr = 0x50C;
constexpr std::uint32_t kPur = 0x510;
constexpr std::uint32_t kPdr = 0x514;
constexpr std::uint32_t kSlr = 0x518;
constexpr std::uint32_t kDen = 0x51C;
constexpr std::uint32_t kLock = 0x520;
constexpr std::uint32_t kCr = 0x524;
constexpr std::uint32_t kAmsel = 0x528;
constexpr std::uint32_t kPctl = 0x52C;
constexpr std::uint32_t kAdcctl = 0x530;
constexpr std::uint32_t kDmactl = 0x534;
constexpr std::uint32_t kIdFirst = 0xFD0;

constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

// GPIOPeriphID4-7, GPIOPeriphID0-3, GPIOPCellID0-3 (0xFD0-0xFFC).
constexpr std::uint32_t kIdValues[12] = {0x00, 0x00, 0x00, 0x00, 0x61, 0x00,
                                         0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};
constexpr registers::Entry kData = {0x000, "GPIODATA", true};
constexpr registers::Entry kRegisters[] = {
    {kDir, "GPIODIR", true},         {kIs, "GPIOIS", true},           {kIbe, "GPIOIBE", true},
    {kIev, "GPIOIEV", true},         {kIm, "GPIOIM", true},           {kRis, "GPIORIS", true},
    {kMis, "GPIOMIS", true},         {kIcr, "GPIOICR", true},         {kAfsel, "GPIOAFSEL", true},
    {kDr2r, "GPIODR2R", true},       {kDr4r, "GPIODR4R", true},       {kDr8r, "GPIODR8R", true},
    {kOdr, "GPIOODR", true},         {kPur, "GPIOPUR", true},         {kPdr, "GPIOPDR", true},
    {kSlr, "GPIOSLR", true},         {kDen, "GPIODEN", true},         {kLock, "GPIOLOCK", true},
    {kCr, "GPIOCR", true},           {kAmsel, "GPIOAMSEL", true},     {kPctl, "GPIOPCTL", true},
    {kAdcctl, "GPIOADCCTL", true},   {kDmactl, "GPIODMACTL", true},   {0xFD0, "GPIOPeriphID4", true},
    {0xFD4, "GPIOPeriphID5", true},  {0xFD8, "GPIOPeriphID6", true},  {0xFDC, "GPIOPeriphID7", true},
    {0xFE0, "GPIOPeriphID0", true},  {0xFE4, "GPIOPeriphID1", true},  {0xFE8, "GPIOPeriphID2", true},
    {0xFEC, "GPIOPeriphID3", true},  {0xFF0, "GPIOPCellID0", true},   {0xFF4, "GPIOPCellID1", true},
    {0xFF8, "GPIOPCellID2", true},   {0xFFC, "GPIOPCellID3", true},
};

const registers::Entry* find(std::uint32_t reg) {
  if (reg <= kDataEnd) return &kData;
  return registers::find(kRegisters, reg);
}

unsigned index_of(char letter) {
  if (letter < 'A' || letter > 'F') {
    throw std::invalid_argument(std::string("GPIO port must be A to F, not '") + letter + "'");
  }
  return static_cast<unsigned>(letter - 'A');
}

std::uint8_t bit(unsigned pin) { return static_cast<std::uint8_t>(1u << pin); }

}  // namespace

GpioPort::GpioPort(char letter, Scheduler& scheduler, IrqLine irq)
    : letter_(letter), index_(index_of(letter)), scheduler_(scheduler), irq_(std::move(irq)) {
  alt_function_.fill(-1);
  // The pins that carry JTAG (PC0-3) and NMI (PD7, PF0) are locked at reset:
  // their GPIOCR bits are clear until the port is unlocked. PC0-3 come out of
  // reset in their JTAG function, with pull-ups.
  switch (letter_) {
    case 'C':
      protected_pins_ = 0x0F;
      afsel_ = 0x0F;
      den_ = 0x0F;
      pur_ = 0x0F;
      pctl_ = 0x00001111;
      break;
    case 'D': protected_pins_ = 0x80; break;
    case 'F': protected_pins_ = 0x01; break;
    default: break;
  }
  cr_ = static_cast<std::uint8_t>(~protected_pins_);
  levels_ = compute_levels();
  input_ = static_cast<std::uint8_t>(levels_ & den_);
}

std::uint32_t GpioPort::base_of(char letter) {
  static constexpr std::uint32_t kBases[6] = {0x40004000, 0x40005000, 0x40006000,
                                              0x40007000, 0x40024000, 0x40025000};
  return kBases[index_of(letter)];
}

std::string_view GpioPort::name() const {
  static const char* const kNames[6] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF"};
  return kNames[index_];
}

std::uint32_t GpioPort::base() const { return base_of(letter_); }

std::string GpioPort::register_name(std::uint32_t offset) const {
  return registers::name_of(find(offset & ~3u));
}

bool GpioPort::gated(ClockGate& gate) const {
  gate = ClockGate{0x608, index_};
  return true;
}

std::uint8_t GpioPort::alternate_driven() const {
  std::uint8_t driven = 0;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((afsel_ & den_ & alt_present_ & bit(pin)) == 0) continue;
    const int function = static_cast<int>((pctl_ >> (4 * pin)) & 0xF);
    if (alt_function_[pin] < 0 || alt_function_[pin] == function) driven |= bit(pin);
  }
  return driven;
}

// A pad is driven by its alternate function (AFSEL) or by the data register
// (a GPIO output with its digital function enabled; an open-drain output only
// drives low); otherwise it takes the level the outside drives, else its pull
// resistor, else reads low.
std::uint8_t GpioPort::compute_levels() const {
  const std::uint8_t alt = alternate_driven();
  const std::uint8_t gpio_out = static_cast<std::uint8_t>(dir_ & ~afsel_ & den_);
  const std::uint8_t gpio_drives = static_cast<std::uint8_t>(gpio_out & ~(odr_ & data_));
  const std::uint8_t outside = static_cast<std::uint8_t>((driven_ & driven_level_) | (~driven_ & pur_));
  const std::uint8_t level = static_cast<std::uint8_t>((alt & alt_level_) | (gpio_drives & ~alt & data_) |
                                                       (~alt & ~gpio_drives & outside));
  return level;
}

// The edge detector works on the digital input path, which also sees a pin
// that the port drives itself (an output's own edges latch in GPIORIS too).
void GpioPort::settle() {
  const std::uint8_t old_levels = levels_;
  const std::uint8_t old_input = input_;
  levels_ = compute_levels();
  input_ = static_cast<std::uint8_t>(levels_ & den_);

  const std::uint8_t changed = static_cast<std::uint8_t>(old_input ^ input_);
  const std::uint8_t rising = changed & input_;
  const std::uint8_t falling = static_cast<std::uint8_t>(changed & ~input_);
  const std::uint8_t edge_pins = static_cast<std::uint8_t>(~is_);
  const std::uint8_t single = static_cast<std::uint8_t>(~ibe_);
  const std::uint8_t detected = static_cast<std::uint8_t>(
      edge_pins & ((ibe_ & changed) | (single & iev_ & rising) | (single & ~iev_ & falling)));
  const std::uint8_t level_active = static_cast<std::uint8_t>((iev_ & input_) | (~iev_ & ~input_));
  ris_ = static_cast<std::uint8_t>((ris_ & ~is_) | detected | (is_ & level_active));
  update_irq();

  const std::uint8_t pin_changes = old_levels ^ levels_;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((pin_changes & bit(pin)) == 0) continue;
    const bool level = (levels_ & bit(pin)) != 0;
    for (const auto& listener : listeners_[pin]) listener(level);
  }
}

void GpioPort::update_irq() {
  irq_.drive((ris_ & im_) != 0);
}

std::uint32_t GpioPort::read_register(std::uint32_t reg) const {
  if (reg <= kDataEnd) {
    const std::uint8_t mask = static_cast<std::uint8_t>(reg >> 2);
    const std::uint8_t outputs = static_cast<std::uint8_t>(dir_ & ~afsel_);
    return static_cast<std::uint8_t>(((outputs & data_) | (~outputs & input_)) & mask);
  }
  switch (reg) {
    case kDir: return dir_;
    case kIs: return is_;
    case kIbe: return ibe_;
    case kIev: return iev_;
    case kIm: return im_;
    case kRis: return ris_;
    case kMis: return ris_ & im_;
    case kIcr: return 0;  // write-only
    case kAfsel: return afsel_;
    case kDr2r: return dr2r_;
    case kDr4r: return dr4r_;
    case kDr8r: return dr8r_;
    case kOdr: return odr_;
    case kPur: return pur_;
    case kPdr: return pdr_;
    case kSlr: return slr_;
    case kDen: return den_;
    case kLock: return locked_ ? 1u : 0u;
    case kCr: return cr_;
    case kAmsel: return amsel_;
    case kPctl: return pctl_;
    case kAdcctl: return adcctl_;
    case kDmactl: return dmactl_;
    default: return kIdValues[(reg - kIdFirst) / 4];
  }
}

Access GpioPort::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const std::uint32_t reg = offset & ~3u;
  value = 0;
  if (const Access a = registers::access_to(find(reg)); a != Access::Ok) return a;
  value = lanes::word_read(offset, size, read_register(reg));
  return Access::Ok;
}

Access GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const lanes::WordWrite w = lanes::word_write(offset, size, value);
  if (const Access a = registers::access_to(find(w.offset)); a != Access::Ok) return a;
  write_register(w.offset, w.value, w.mask);
  return Access::Ok;
}

void GpioPort::write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes_mask) {
  const std::uint8_t v = static_cast<std::uint8_t>(value);
  const bool low_lane = (lanes_mask & 0xFF) != 0;
  // The port's 8-bit registers live in the lowest byte lane.
  auto store8 = [&](std::uint8_t& target) {
    if (low_lane) target = v;
  };
  // AFSEL, PUR, PDR and DEN change only for pins whose GPIOCR bit is set.
  auto commit8 = [&](std::uint8_t& target) {
    if (low_lane) target = static_cast<std::uint8_t>((target & ~cr_) | (v & cr_));
  };
  if (reg <= kDataEnd) {
    const std::uint8_t mask = static_cast<std::uint8_t>(reg >> 2);
    if (low_lane) data_ = static_cast<std::uint8_t>((data_ & ~mask) | (v & mask));
    settle();
    return;
  }
  switch (reg) {
    case kDir: store8(dir_); break;
    case kIs: store8(is_); break;
    case kIbe: store8(ibe_); break;
    case kIev: store8(iev_); break;
    case kIm: store8(im_); break;
    case kIcr:
      if (low_lane) ris_ = static_cast<std::uint8_t>(ris_ & ~v);  // write 1 to clear
      break;
    case kAfsel: commit8(afsel_); break;
    case kDr2r:
    case kDr4r:
    case kDr8r: {
      // The three drive strengths exclude each other: selecting one clears the others.
      if (!low_lane) break;
      std::uint8_t& target = reg == kDr2r ? dr2r_ : reg == kDr4r ? dr4r_ : dr8r_;
      target = v;
      if (reg != kDr2r) dr2r_ = static_cast<std::uint8_t>(dr2r_ & ~v);
      if (reg != kDr4r) dr4r_ = static_cast<std::uint8_t>(dr4r_ & ~v);
      if (reg != kDr8r) dr8r_ = static_cast<std::uint8_t>(dr8r_ & ~v);
      break;
    }
    case kOdr: store8(odr_); break;
    case kPur:
    case kPdr: {
      // A pull-up and a pull-down exclude each other in the same way.
      std::uint8_t& target = reg == kPur ? pur_ : pdr_;
      std::uint8_t& other = reg == kPur ? pdr_ : pur_;
      const std::uint8_t before = target;
      commit8(target);
      other = static_cast<std::uint8_t>(other & ~(target & ~before));
      break;
    }
    case kSlr: store8(slr_); break;
    case kDen: commit8(den_); break;
    case kLock: locked_ = !(lanes_mask == 0xFFFFFFFF && value == kUnlockKey); break;
    case kCr:
      if (!locked_ && low_lane) {
        cr_ = static_cast<std::uint8_t>((v & protected_pins_) | ~protected_pins_);
      }
      break;
    case kAmsel: store8(amsel_); break;
    case kPctl: pctl_ = (pctl_ & ~lanes_mask) | value; break;
    case kAdcctl: store8(adcctl_); break;
    case kDmactl: store8(dmactl_); break;
    default: break;  // GPIORIS, GPIOMIS and the ID registers are read-only
  }
  settle();
}

void GpioPort::drive_input(unsigned pin, bool level) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0 to 7");
  driven_ |= bit(pin);
  driven_level_ = static_cast<std::uint8_t>(level ? (driven_level_ | bit(pin)) : (driven_level_ & ~bit(pin)));
  settle();
}

void GpioPort::set_alternate_output(unsigned pin, bool level) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0 to 7");
  alt_present_ |= bit(pin);
  alt_level_ = static_cast<std::uint8_t>(level ? (alt_level_ | bit(pin)) : (alt_level_ & ~bit(pin)));
  settle();
}

void GpioPort::route_alternate(unsigned pin, unsigned pctl_function) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0 to 7");
  alt_function_[pin] = static_cast<int>(pctl_function & 0xF);
  settle();
}

bool GpioPort::pin_level(unsigned pin) const { return pin < 8 && (levels_ & bit(pin)) != 0; }

void GpioPort::on_pin_change(unsigned pin, LevelListener listener) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0 to 7");
  listeners_[pin].push_back(std::move(listener));
}

}  // namespace sonvel::sim
