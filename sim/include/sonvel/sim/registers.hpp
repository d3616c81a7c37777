#pragma once
// Register declarations: each register of a model is declared once, with its
// offset, datasheet name, reset value, access and writable bits. A model built
// on RegisterModel gets from its table the decoding of addresses (sub-word
// accesses included), the names for traces, plain storage, reset, and a
// side-effect-free peek; it adds only what silicon does beyond storing bits.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvel/sim/peripheral.hpp"
#include "sonvel/sim/register_lanes.hpp"

namespace sonvel::sim {

enum class RegAccess : std::uint8_t {
  RW,          // read/write: a write stores its writable bits
  RO,          // read-only: writes are ignored
  WO,          // write-only: reads 0; a write acts, nothing is stored
  W1C,         // write 1 to clear: a written 1 clears the bit, a 0 leaves it
  Unmodelled,  // present on the chip, not modelled: reads 0, writes dropped, reported once
};

// A bit of a modelled register whose function the model does not do
// (UARTCTL.LBE, loopback): it is stored and reads back as written, and the
// first write that sets it is reported, naming the register and the bit.
struct UnmodelledBit {
  unsigned bit;
  std::string_view name;  // the datasheet's
};

struct RegisterDecl {
  std::uint32_t offset;          // of the (first) word, from the window's base
  std::string_view name;         // datasheet name; a bank's words get its index appended
  std::uint32_t reset = 0;
  RegAccess access = RegAccess::RW;
  std::uint32_t writable = 0xFFFFFFFFu;
  std::uint32_t clear_on_read = 0;  // bits a read clears (peek leaves them)
  std::uint16_t count = 1;          // a bank of `count` consecutive words, each its own register
  std::uint16_t span = 1;           // one register answering at `span` consecutive words (GPIODATA)
  std::span<const UnmodelledBit> unmodelled = {};  // writable bits that do nothing here
};

// The first storage slot of the register named `name` (consteval: a name
// that is not in the table does not compile).
template <std::size_t N>
consteval unsigned slot_of(const RegisterDecl (&table)[N], std::string_view name) {
  unsigned slot = 0;
  for (const RegisterDecl& d : table) {
    if (d.name == name) return slot;
    slot += d.count;
  }
  throw "no register of that name";
}

template <std::size_t N>
consteval unsigned slot_of(const std::array<RegisterDecl, N>& table, std::string_view name) {
  unsigned slot = 0;
  for (const RegisterDecl& d : table) {
    if (d.name == name) return slot;
    slot += d.count;
  }
  throw "no register of that name";
}

// The CoreSight identification registers every debug and trace component
// has at 0xFD0-0xFFC (PID4-PID7, PID0-PID3, CID0-CID3), a byte each, from its
// 40-bit peripheral ID and its 32-bit component ID (ARM CoreSight
// Architecture, component and peripheral identification).
constexpr std::array<RegisterDecl, 12> coresight_ids(std::uint64_t pid, std::uint32_t cid) {
  auto byte = [](std::uint64_t v, unsigned n) { return static_cast<std::uint32_t>((v >> (8 * n)) & 0xFF); };
  return {{{0xFD0, "PID4", byte(pid, 4), RegAccess::RO},
           {0xFD4, "PID5", 0, RegAccess::RO},
           {0xFD8, "PID6", 0, RegAccess::RO},
           {0xFDC, "PID7", 0, RegAccess::RO},
           {0xFE0, "PID0", byte(pid, 0), RegAccess::RO},
           {0xFE4, "PID1", byte(pid, 1), RegAccess::RO},
           {0xFE8, "PID2", byte(pid, 2), RegAccess::RO},
           {0xFEC, "PID3", byte(pid, 3), RegAccess::RO},
           {0xFF0, "CID0", byte(cid, 0), RegAccess::RO},
           {0xFF4, "CID1", byte(cid, 1), RegAccess::RO},
           {0xFF8, "CID2", byte(cid, 2), RegAccess::RO},
           {0xFFC, "CID3", byte(cid, 3), RegAccess::RO}}};
}

// A model's own registers followed by its identification registers, as one table.
template <std::size_t N>
constexpr std::array<RegisterDecl, N + 12> with_coresight_ids(const RegisterDecl (&own)[N], std::uint64_t pid,
                                                              std::uint32_t cid) {
  std::array<RegisterDecl, N + 12> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = own[i];
  const std::array<RegisterDecl, 12> ids = coresight_ids(pid, cid);
  for (std::size_t i = 0; i < 12; ++i) all[N + i] = ids[i];
  return all;
}

class RegisterModel : public Peripheral {
 public:
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) final;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) final;
  Access peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const final;
  std::string register_name(std::uint32_t offset) const final;
  std::uint32_t unmodelled_bits_set() const final { return unmodelled_set_; }
  std::string_view bit_name(std::uint32_t offset, unsigned bit) const final;
  bool steady(std::uint32_t offset) const final;
  // Stored values back to their reset values; models that keep more state
  // override this and call it.
  void reset() override;
  // The stored registers; models that keep more state override these and
  // call them first.
  void save_state(StateWriter& out) const override;
  void load_state(StateReader& in) override;

 protected:
  RegisterModel(const chip::PeripheralInfo& info, std::span<const RegisterDecl> table);

  // The register an access reached: its slot (the bank's first slot plus the
  // word's index in the bank) and the word-aligned offset.
  struct Hit {
    unsigned slot;
    const RegisterDecl* decl;
    std::uint32_t offset;
  };

  // What a read of the register shows, without side effects (default: stored).
  virtual std::uint32_t value_of(const Hit& hit) const { return stored_[hit.slot]; }
  // A read's side effects beyond clear_on_read (popping a FIFO), for the
  // registers the model marked with reads_act().
  virtual void after_read(const Hit& hit) { (void)hit; }
  void reads_act(unsigned slot) { read_acts_.at(slot) = true; }
  // Whether the register is steady (see Peripheral::steady) apart from
  // clear_on_read bits, which the table tells; a model says so for its own.
  virtual bool steady_value(const Hit& hit) const {
    (void)hit;
    return false;
  }
  // A write's side effects, after the table's access rule stored what it
  // stores; `before` is the stored value before the write.
  virtual void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
    (void)hit, (void)before, (void)w;
  }
  // Registers that take only word writes answer others with NoRegister.
  // Reads of any size reach every register.
  virtual bool write_size_allowed(const Hit& hit, unsigned size) const {
    (void)hit, (void)size;
    return true;
  }
  // A register of the table that this instance of the peripheral lacks: its
  // offset answers with no register. `slot` is a single word's (not a bank's).
  void lacks(unsigned slot);

  std::uint32_t& stored(unsigned slot) { return stored_[slot]; }
  // Set by after_write when the write asked for something the model does not
  // do (a system reset): the access is reported as unmodelled.
  void write_unmodelled() { unmodelled_write_ = true; }
  std::uint32_t stored(unsigned slot) const { return stored_[slot]; }

 private:
  bool find(std::uint32_t offset, Hit& hit) const;
  Access read_value(std::uint32_t offset, unsigned size, Hit& hit, std::uint32_t& value) const;

  std::span<const RegisterDecl> table_;
  std::vector<std::uint32_t> stored_;
  std::vector<bool> read_acts_;            // slot -> after_read() is called
  std::vector<std::int16_t> by_word_;      // word index -> table index, -1 none
  std::vector<std::uint16_t> first_slot_;  // table index -> first slot
  bool unmodelled_write_ = false;
  std::uint32_t unmodelled_set_ = 0;  // by the last write that answered UnmodelledBits
};

}  // namespace sonvel::sim
