// The application's module object sonvel.o: what it defines and what it leaves
// to the driver, the platform and the run-time support.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "firmware_files.hpp"

namespace sonvel::sim {
namespace {

class ModuleObject : public ::testing::Test {
 protected:
  void SetUp() override { SONVEL_REQUIRE_FIRMWARE_FILE(file); }

  // Collects base names of all symbols that are not local, so weak ones count too. The argument
  // chooses between symbols the object defines and those it only refers to.
  std::set<std::string> global_names(bool defined) const {
    std::set<std::string> names;
    for (const ElfSymbol& s : object.symbols())
      if (s.binding != kStbLocal && s.defined() == defined) names.insert(s.base_name);
    return names;
  }

  const FirmwareFile& file = firmware_file("sonvel.o");
  const ElfImage& object = file.image;
};

TEST_F(ModuleObject, IsARelocatableArmObject) {
  EXPECT_EQ(object.type(), kEtRel);
  EXPECT_EQ(object.machine(), kEmArm);
}

TEST_F(ModuleObject, DefinesOnlyMainAndInitConsole) {
  // The sets must be equal, so a helper that loses its internal linkage fails here as an extra
  // name.
  EXPECT_EQ(global_names(true), (std::set<std::string>{"main", "InitConsole"}));
  bool plain_main = false;
  // global_names() returns base names, which would hide mangling, so the raw name is checked
  // separately.
  for (const ElfSymbol& s : object.symbols()) plain_main = plain_main || (s.name == "main" && s.defined());
  EXPECT_TRUE(plain_main) << "main must keep its plain name";
}

TEST_F(ModuleObject, LeavesDriverPlatformAndRunTimeCallsUndefined) {
  // The list below is a minimum: further undefined symbols do not fail the test. A listed function
  // that gets defined here, or is no longer called, does.
  const std::set<std::string> undefined = global_names(false);
  const char* expected[] = {
      // ultrasonic ranging driver
      "Ping_Init", "Continual_Ping", "GetInches", "Stop_Ping", "GPIOBIntHandler",
      // platform: system control, GPIO, UART, FPU, console
      "SysCtlClockSet", "SysCtlClockGet", "SysCtlPeripheralEnable", "SysCtlDelay", "GPIOPinTypeGPIOOutput",
      "GPIOPinWrite", "GPIOPinConfigure", "GPIOPinTypeUART", "UARTClockSourceSet", "FPULazyStackingEnable",
      "UARTStdioConfig", "UARTprintf",
      // software double precision for the blink count
      "__aeabi_ui2d", "__aeabi_dmul", "__aeabi_d2uiz",
  };
  for (const char* name : expected) EXPECT_EQ(undefined.count(name), 1u) << name << " is not an external reference";
}

TEST_F(ModuleObject, RomNamesResolveToTheLinkedCopy) {
  // rfind() limited to position 0 is a prefix test: it gives 0 only for names beginning with
  // "ROM_". Local, defined and undefined symbols are all checked.
  for (const ElfSymbol& s : object.symbols())
    EXPECT_NE(s.base_name.rfind("ROM_", 0), 0u) << s.base_name << " should be an inline call of the linked copy";
}

TEST_F(ModuleObject, HasNoConstructorTables) {
  for (const ElfSection& s : object.sections()) {
    // Matched by prefix because object files may add a priority to the name, as in
    // ".init_array.00100". Empty tables are allowed.
    const bool table = s.name.rfind(".init_array", 0) == 0 || s.name.rfind(".preinit_array", 0) == 0 ||
                       s.name.rfind(".ctors", 0) == 0;
    EXPECT_FALSE(table && s.size != 0) << s.name;
  }
}

}  // namespace
}  // namespace sonvel::sim
