#include "sonvel/sim/board.hpp"

#include <stdexcept>

namespace sonvel::sim {
namespace {

constexpr char kPorts[] = {'A', 'B', 'C', 'D', 'E', 'F'};
constexpr unsigned kPortIrq[] = {irq::kGpioA, irq::kGpioB, irq::kGpioC, irq::kGpioD, irq::kGpioE, irq::kGpioF};
constexpr unsigned kTimerIrq[] = {irq::kTimer0A, irq::kTimer1A, irq::kTimer2A,
                                  irq::kTimer3A, irq::kTimer4A, irq::kTimer5A};
constexpr unsigned kUartIrq[] = {irq::kUart0, irq::kUart1};

unsigned port_index(char port) {
  if (port >= 'a' && port <= 'f') port = static_cast<char>(port - 'a' + 'A');
  if (port < 'A' || port > 'F') throw std::out_of_range(std::string("no GPIO port ") + port + " (A to F)");
  return static_cast<unsigned>(port - 'A');
}

}  // namespace

Board::Board(ElfImage image, BoardOptions options) : image_(std::move(image)), options_(std::move(options)) {
  SystemControl::Options clock;
  clock.crystal_starts = options_.crystal_starts;
  sysctl_ = std::make_unique<SystemControl>(scheduler_, clock);
  bus_ = std::make_unique<Bus>(scheduler_, *sysctl_);
  scs_ = std::make_unique<SystemControlSpace>(nvic_, [this] { return cpu_ ? cpu_->current_exception() : 0u; });
  cpu_ = std::make_unique<Cpu>(scheduler_, nvic_, *scs_, *bus_);

  auto line = [this](unsigned n) { return [this, n](bool asserted) { nvic_.set_level(n, asserted); }; };
  for (unsigned i = 0; i < 6; ++i) ports_[i] = std::make_unique<GpioPort>(kPorts[i], scheduler_, line(kPortIrq[i]));
  for (unsigned i = 0; i < kTimerCount; ++i)
    timers_[i] = std::make_unique<GpTimer>(i, scheduler_, *sysctl_, line(kTimerIrq[i]));
  for (unsigned i = 0; i < kUartCount; ++i)
    uarts_[i] = std::make_unique<Uart>(i, scheduler_, *sysctl_, line(kUartIrq[i]));

  bus_->attach(*sysctl_);
  for (auto& p : ports_) bus_->attach(*p);
  for (auto& t : timers_) bus_->attach(*t);
  for (auto& u : uarts_) bus_->attach(*u);
  bus_->attach_core(*scs_);

  // Console: UART1 TX on PB1, UART0 TX on PA1 (the debug USB bridge on a LaunchPad).
  uarts_[1]->on_tx_level([this](bool level) { gpio('B').set_alternate_output(1, level); });
  uarts_[0]->on_tx_level([this](bool level) { gpio('A').set_alternate_output(1, level); });
  uarts_[1]->on_byte([this](std::uint8_t byte, Picos start) {
    for (auto& l : console_listeners_) l(byte, start);
  });

  sensor_ = std::make_unique<UltrasonicSensor>(scheduler_, options_.sensor, options_.scene);
  gpio('B').on_pin_change(4, [this](bool level) { sensor_->on_trigger(level); });
  sensor_->connect_echo([this](bool level) { gpio('B').drive_input(5, level); });
  sensor_->set_enabled(options_.sensor_connected);

  sysctl_->on_sysclk_change([this](std::uint32_t hz) { cpu_->set_clock_hz(hz); });
  cpu_->set_clock_hz(sysctl_->sysclk_hz());
  cpu_->load(image_);
  cpu_->reset();
}

Board::~Board() = default;

GpioPort& Board::gpio(char port) { return *ports_[port_index(port)]; }
const GpioPort& Board::gpio(char port) const { return *ports_[port_index(port)]; }

void Board::on_pin(char port, unsigned pin, LevelListener listener) {
  gpio(port).on_pin_change(pin, std::move(listener));
}

void Board::on_console_byte(std::function<void(std::uint8_t, Picos)> listener) {
  console_listeners_.push_back(std::move(listener));
}

StopInfo Board::run(const RunLimits& limits) { return cpu_->run(limits); }

StopInfo Board::run_for(Picos duration) {
  RunLimits limits;
  limits.until = scheduler_.now() + duration;
  return cpu_->run(limits);
}

}  // namespace sonvel::sim
