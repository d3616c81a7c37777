#include "sonvel/sim/registers.hpp"

#include <stdexcept>

namespace sonvel::sim {

RegisterModel::RegisterModel(const chip::PeripheralInfo& info, std::span<const RegisterDecl> table)
    : Peripheral(info), table_(table), by_word_(info.size / 4, -1) {
  unsigned slots = 0;
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const RegisterDecl& d = table_[i];
    first_slot_.push_back(static_cast<std::uint16_t>(slots));
    const unsigned words = d.count > 1 ? d.count : d.span;
    for (unsigned w = 0; w < words; ++w) {
      const std::uint32_t word = d.offset / 4 + w;
      if (word >= by_word_.size() || by_word_[word] >= 0)
        throw std::logic_error(std::string(info.name) + ": register " + std::string(d.name) + " overlaps or lies outside");
      by_word_[word] = static_cast<std::int16_t>(i);
    }
    slots += d.count;
  }
  stored_.resize(slots);
  read_acts_.resize(slots);
  RegisterModel::reset();
}

void RegisterModel::reset() {
  for (std::size_t i = 0; i < table_.size(); ++i)
    for (unsigned k = 0; k < table_[i].count; ++k) stored_[first_slot_[i] + k] = table_[i].reset;
}

void RegisterModel::save_state(StateWriter& out) const {
  out.text(name());
  out.u32(static_cast<std::uint32_t>(stored_.size()));
  for (std::uint32_t v : stored_) out.u32(v);
  out.u32(unmodelled_set_);
}

void RegisterModel::load_state(StateReader& in) {
  in.expect_text(name(), "the peripheral");
  in.expect_u32(static_cast<std::uint32_t>(stored_.size()), std::string(name()) + "'s register count");
  for (std::uint32_t& v : stored_) v = in.u32();
  unmodelled_set_ = in.u32();
  unmodelled_write_ = false;
}

bool RegisterModel::find(std::uint32_t offset, Hit& hit) const {
  const std::uint32_t word = offset / 4;
  if (word >= by_word_.size() || by_word_[word] < 0) return false;
  const auto index = static_cast<std::size_t>(by_word_[word]);
  const RegisterDecl& d = table_[index];
  const unsigned element = d.count > 1 ? word - d.offset / 4 : 0;
  hit = Hit{first_slot_[index] + element, &d, offset & ~3u};
  return true;
}

void RegisterModel::lacks(unsigned slot) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (first_slot_[i] != slot) continue;
    if (table_[i].count != 1 || table_[i].span != 1)
      throw std::logic_error(std::string(name()) + ": only a single-word register can be absent");
    by_word_[table_[i].offset / 4] = -1;
    return;
  }
  throw std::logic_error(std::string(name()) + ": no register in that slot");
}

Access RegisterModel::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
  Hit hit;
  return read_value(offset, size, hit, value);
}

// What a read of `offset` finds, with `hit` the register it found; a
// write-only register reads 0.
Access RegisterModel::read_value(std::uint32_t offset, unsigned size, Hit& hit, std::uint32_t& value) const {
  value = 0;
  if (!find(offset, hit)) return Access::NoRegister;
  if (hit.decl->access == RegAccess::Unmodelled) return Access::Unmodelled;
  if (hit.decl->access != RegAccess::WO) value = lanes::word_read(offset, size, value_of(hit));
  return Access::Ok;
}

bool RegisterModel::steady(std::uint32_t offset) const {
  Hit hit;
  if (!find(offset, hit)) return false;
  return hit.decl->clear_on_read == 0 && steady_value(hit);
}

// peek() and the read's effects, with the register looked up once.
Access RegisterModel::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  Hit hit;
  const Access found = read_value(offset, size, hit, value);
  if (found != Access::Ok || hit.decl->access == RegAccess::WO) return found;
  stored_[hit.slot] &= ~hit.decl->clear_on_read;
  if (read_acts_[hit.slot]) after_read(hit);
  return Access::Ok;
}

Access RegisterModel::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  Hit hit;
  if (!find(offset, hit) || !write_size_allowed(hit, size)) return Access::NoRegister;
  const RegisterDecl& d = *hit.decl;
  const lanes::WordWrite w = lanes::word_write(offset, size, value);
  std::uint32_t& v = stored_[hit.slot];
  const std::uint32_t before = v;
  switch (d.access) {
    case RegAccess::Unmodelled: return Access::Unmodelled;
    case RegAccess::RO: return Access::Ok;
    case RegAccess::RW: {
      const std::uint32_t changes = w.mask & d.writable;
      v = (v & ~changes) | (w.value & changes);
      break;
    }
    case RegAccess::W1C: v &= ~(w.value & d.writable); break;
    case RegAccess::WO: break;
  }
  unmodelled_write_ = false;
  after_write(hit, before, w);
  if (unmodelled_write_) return Access::Unmodelled;
  if (d.unmodelled.empty() || d.access == RegAccess::RO) return Access::Ok;
  std::uint32_t unmodelled = 0;
  for (const UnmodelledBit& b : d.unmodelled) unmodelled |= 1u << b.bit;
  unmodelled_set_ = w.value & w.mask & unmodelled;
  return unmodelled_set_ != 0 ? Access::UnmodelledBits : Access::Ok;
}

std::string_view RegisterModel::bit_name(std::uint32_t offset, unsigned bit) const {
  Hit hit;
  if (!find(offset, hit)) return {};
  for (const UnmodelledBit& b : hit.decl->unmodelled)
    if (b.bit == bit) return b.name;
  return {};
}

std::string RegisterModel::register_name(std::uint32_t offset) const {
  Hit hit;
  if (!find(offset, hit)) return {};
  std::string name(hit.decl->name);
  if (hit.decl->count > 1) name += std::to_string((hit.offset - hit.decl->offset) / 4);
  return name;
}

}  // namespace sonvel::sim
