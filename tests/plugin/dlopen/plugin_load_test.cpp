// Loads the built qv520.so the way the device host does: from a process that
// carries the host library, through dlopen and the plain entry name, and
// checks what crosses the boundary, down to the device's vtable and the
// library's dynamic symbol table.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/Provider.h"
#include "host/SMDSPDeviceProvider.h"
#include "host/SPModbus.h"
#include "qv520/qv520_record_layout.h"
#include "support/elf_dynamic.h"
#include "support/recording_controller.h"

namespace {

using Providers = std::vector<std::shared_ptr<Provider>>;
using GetProviders = Providers (*)();

// The dlopen handle; unloading is explicit so a test can check its result.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;
  ~LoadedPlugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }

  GetProviders entry() const {
    return reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
  }
  int unload() {
    const int result = dlclose(handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  void* handle_;
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 ? std::string(text.get()) : std::string(name);
}

// Demangled names with the library's spelling of std::string and its ABI
// tags taken out, so they read like the declarations.
std::string readable(const char* mangled) {
  std::string name = demangle(mangled);
  const std::string long_string =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (std::size_t at; (at = name.find(long_string)) != std::string::npos;) {
    name.replace(at, long_string.size(), "std::string");
  }
  for (std::size_t at; (at = name.find("[abi:cxx11]")) != std::string::npos;) name.erase(at, 11);
  return name;
}

std::string module_of(void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

std::string base_name(const char* path) {
  const std::string text = path == nullptr ? "" : path;
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

SMDSPDeviceProvider& device_provider(const Providers& providers) {
  auto* provider = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
  if (provider == nullptr) throw std::runtime_error("provider is not a device provider");
  return *provider;
}

std::string run_poll_round(SPModbus& device) {
  testing::internal::CaptureStdout();
  device.RefreshStatus();
  device.reg_buf_[0] = 0x1234;
  device.reg_buf_[1] = 0xABCD;
  device.process_payload(SPModbus::HOLDING_REGISTERS, 2);
  for (unsigned i = 0; i < 32; ++i) device.reg_buf_[i] = static_cast<std::uint16_t>(0x3000 + i);
  device.process_payload(SPModbus::HOLDING_REGISTERS, 32);
  const std::uint16_t values[18] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02FA, 0xF080, 0, 0, 0, 0};
  std::memcpy(device.reg_buf_, values, sizeof(values));
  EXPECT_EQ(device.process_payload(SPModbus::HOLDING_REGISTERS, 18), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(PluginLoad, ProviderDevicesAndARoundAcrossTheBoundary) {
  LoadedPlugin plugin(SMD_PLUGIN_PATH);
  const GetProviders get_providers = plugin.entry();
  ASSERT_NE(get_providers, nullptr) << dlerror();

  Providers providers = get_providers();
  ASSERT_EQ(providers.size(), 1u);
  ASSERT_NE(providers[0], nullptr);
  EXPECT_EQ(providers[0].use_count(), 1);
  const Provider& provider = *providers[0];
  EXPECT_EQ(demangle(typeid(provider).name()), "QV520Provider");
  {
    Providers second = get_providers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].get(), providers[0].get()) << "providers must be independent";
    std::weak_ptr<Provider> watch = second[0];
    second.clear();
    EXPECT_TRUE(watch.expired()) << "the vector was not the provider's only owner";
  }

  const SMDSPDeviceProvider& factory = device_provider(providers);
  SMDSPDevice* first = factory.create();
  SMDSPDevice* other = factory.create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(first, other);
  for (SMDSPDevice* device : {first, other}) {
    EXPECT_EQ(demangle(typeid(*device).name()), "QV520");
    EXPECT_EQ(device->DeviceType(), "qv520");
    EXPECT_EQ(device->baud_rate_, 9600);
    EXPECT_EQ(device->port_flag_, 1);
    EXPECT_EQ(static_cast<VDeviceInterface*>(device), static_cast<void*>(device));
  }

  auto recorder = std::make_shared<RecordingController>();
  ASSERT_EQ(first->Init(recorder, 11, Json::Value()), 1);
  Json::Value setting(Json::objectValue);
  setting["appSetting"]["b_mode"] = "1";
  testing::internal::CaptureStdout();
  EXPECT_EQ(first->InitSetting(setting), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "InitSetting 11 b_mode_:1\n");
  ASSERT_EQ(recorder->calls.size(), 1u);
  EXPECT_EQ(recorder->calls[0].setting, &setting);
  recorder->calls.clear();

  auto* modbus = dynamic_cast<SPModbus*>(first);
  ASSERT_NE(modbus, nullptr);
  EXPECT_EQ(run_poll_round(*modbus), "rvSize is 0\n");
  EXPECT_EQ(
      recorder->services(),
      (std::vector<std::string>{"RefreshStatus", "ReadRegisters", "ReadRegisters", "ReadRegisters",
                                "SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& read = recorder->at("ReadRegisters", i);
    const int expected[3][2] = {{0x0101, 2}, {0x0300, 32}, {0x0500, 18}};
    EXPECT_EQ(read.number, expected[i][0]);
    EXPECT_EQ(read.count, expected[i][1]);
  }
  const auto& sent = recorder->at("SendSP");
  EXPECT_EQ(sent.number, kQV520RecordType);
  EXPECT_FALSE(sent.flag);
  ASSERT_EQ(sent.bytes.size(), 91u);
  EXPECT_EQ(std::vector<unsigned char>(sent.bytes.begin(), sent.bytes.begin() + 8),
            (std::vector<unsigned char>{11, 0, 0, 0, 0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(std::vector<unsigned char>(sent.bytes.begin() + 70, sent.bytes.begin() + 76),
            (std::vector<unsigned char>{0x1F, 0x30, 0x00, 0x80, 0xBB, 0x44}));
  EXPECT_EQ(recorder->at("SaveDeviceHistory").bytes, sent.bytes);

  const std::string cached(sent.bytes.begin(), sent.bytes.end());
  testing::internal::CaptureStdout();
  EXPECT_EQ(other->LoadFromCache(cached), 1);
  EXPECT_EQ(other->LoadFromCache(cached.substr(1)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
  try {
    other->Get_Value(0, "");
    ADD_FAILURE() << "Get_Value returned";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "数据未就绪");
  }

  delete first;
  delete other;
  std::weak_ptr<Provider> watch = providers[0];
  providers.clear();
  EXPECT_TRUE(watch.expired());
  // The provider's control block, and so the last weak reference's clean-up,
  // is code of the plug-in: it must go before the library does.
  watch.reset();
  EXPECT_EQ(plugin.unload(), 0) << dlerror();
  EXPECT_EQ(dlopen(SMD_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "qv520.so is still mapped after its last device, provider and handle are gone";
}

// Where each slot of the device's vtable must lead.
enum class Home { kPlugin, kHost, kEither };

struct Slot {
  const char* operation;
  Home home;
};

constexpr const char* kTemplate = "UniDataDevice<QV520_Data_t, SPModbus, 5050>";

TEST(PluginLoad, DeviceVtableHoldsTheInterfaceInItsFixedOrder) {
  const std::string t = kTemplate;
  const std::vector<std::pair<std::string, Home>> expected = {
      {"VDeviceInterface::Get_Value(unsigned int, std::string const&) const", Home::kEither},
      {"VDeviceInterface::LoadFromCache(std::string const&)", Home::kEither},
      {t + "::LoadFromCache(unsigned char const*, int)", Home::kPlugin},
      {"VDeviceInterface::DataId() const", Home::kEither},
      {"VDeviceInterface::DeviceType() const", Home::kEither},
      {"SMDVDevice::DeviceIoControl(int, void const*, int, void*, int, int&)", Home::kHost},
      {t + "::RoundDone()", Home::kPlugin},
      {"VDeviceInterface::UseControllerDb()", Home::kEither},
      {"QV520::~QV520()", Home::kPlugin},  // complete object
      {"QV520::~QV520()", Home::kPlugin},  // deleting
      {"SMDSPDevice::Reset()", Home::kHost},
      {"SMDVDevice::InitV(SMDVDevice*, unsigned int, Json::Value const&)", Home::kHost},
      {"SMDSPDevice::Init(std::weak_ptr<SMDController>, unsigned int, Json::Value const&)",
       Home::kHost},
      {t + "::InitSetting(Json::Value const&)", Home::kPlugin},
      {"SMDVDevice::IsSupportDevice(std::string const&) const", Home::kHost},
      {"SMDVDevice::GetChildVDevice(unsigned int)", Home::kEither},
      {"SMDVDevice::GetAllChildVDevices()", Home::kEither},
      {"SMDVDevice::SendSP(int, unsigned char const*, unsigned int, bool)", Home::kHost},
      {"SMDVDevice::SendDelayData(int)", Home::kHost},
      {"SMDVDevice::SendDoData(int, char)", Home::kHost},
      {"SMDVDevice::ReadDi(int)", Home::kHost},
      {"SMDVDevice::ReadAi(int)", Home::kHost},
      {"SMDVDevice::Get_SP_Value(unsigned int, std::string const&)", Home::kHost},
      {"QV520::RefreshStatus()", Home::kPlugin},
      {"SPModbus::process(unsigned char*, unsigned int)", Home::kHost},
      {"SMDSPDevice::IsProcessing()", Home::kHost},
      {"SMDSPDevice::IsStalled()", Home::kHost},
      {"SMDSPDevice::SendData(unsigned char const*, unsigned int)", Home::kHost},
      {"SMDSPDevice::SendParityData(unsigned char const*, unsigned int, EnumParity)", Home::kHost},
      {"SMDSPDevice::OpenPort()", Home::kHost},
      {"SMDSPDevice::ClosePort()", Home::kHost},
      {"QV520::process_payload(SPModbus::tab_type, unsigned int)", Home::kPlugin},
      {"SPModbus::on_error()", Home::kEither},
      {t + "::RunCheckThreshold()", Home::kPlugin},
  };
  ASSERT_EQ(expected.size(), 34u) << "33 operations, the destructor taking two slots";

  LoadedPlugin plugin(SMD_PLUGIN_PATH);
  Providers providers = plugin.entry()();
  std::unique_ptr<SMDSPDevice> device(device_provider(providers).create());
  void* const* vtable = *reinterpret_cast<void* const* const*>(device.get());

  // The vtable itself: QV520's, in the plug-in, with exactly 34 slots after
  // the offset-to-top and type information words.
  Dl_info table_info{};
  void* symbol_entry = nullptr;
  ASSERT_NE(dladdr1(vtable, &table_info, &symbol_entry, RTLD_DL_SYMENT), 0);
  const auto* table_symbol = static_cast<const ElfW(Sym)*>(symbol_entry);
  ASSERT_NE(table_info.dli_sname, nullptr);
  EXPECT_EQ(readable(table_info.dli_sname), "vtable for QV520");
  EXPECT_EQ(base_name(table_info.dli_fname), "qv520.so");
  EXPECT_EQ(reinterpret_cast<const char*>(vtable) - static_cast<const char*>(table_info.dli_saddr),
            static_cast<std::ptrdiff_t>(2 * sizeof(void*)));
  ASSERT_NE(table_symbol, nullptr);
  EXPECT_EQ(table_symbol->st_size, (2 + expected.size()) * sizeof(void*));

  // Every name defined at a slot's address is looked up: the slot must lead
  // to the expected operation and to no other (the host library is built
  // without identical-code folding, so two operations never share a body).
  std::map<std::string, ElfDynamicInfo> modules;
  const std::string program = base_name(module_of(reinterpret_cast<void*>(&module_of)).c_str());
  for (std::size_t slot = 0; slot < expected.size(); ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot) + " (" + expected[slot].first + ")");
    Dl_info info{};
    ASSERT_NE(dladdr(vtable[slot], &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
    EXPECT_EQ(info.dli_saddr, vtable[slot]) << "slot points into the middle of a function";
    auto module = modules.find(info.dli_fname);
    if (module == modules.end()) {
      module = modules.emplace(info.dli_fname, read_elf_dynamic(info.dli_fname)).first;
    }
    const auto offset = static_cast<std::uint64_t>(static_cast<const char*>(vtable[slot]) -
                                                   static_cast<const char*>(info.dli_fbase));
    std::set<std::string> names;
    std::set<std::string> mangled;
    for (const auto& symbol : module->second.symbols) {
      if (symbol.defined && symbol.type == STT_FUNC && symbol.value == offset) {
        names.insert(readable(symbol.name.c_str()));
        mangled.insert(symbol.name);
      }
    }
    EXPECT_EQ(names, std::set<std::string>{expected[slot].first});

    const std::string library = base_name(info.dli_fname);
    switch (expected[slot].second) {
      case Home::kPlugin:
        EXPECT_EQ(library, "qv520.so");
        break;
      case Home::kHost:
        EXPECT_EQ(library, "libsmdhost.so");
        break;
      case Home::kEither:  // one definition, whichever module's copy the loader bound
        EXPECT_TRUE(library == "qv520.so" || library == "libsmdhost.so" || library == program)
            << library;
        break;
    }
    // D1 and D2 are one function and may share an address.
    if (slot == 8) {
      EXPECT_TRUE(mangled.count("_ZN5QV520D1Ev") == 1) << testing::PrintToString(mangled);
    }
    if (slot == 9) {
      EXPECT_TRUE(mangled.count("_ZN5QV520D0Ev") == 1) << testing::PrintToString(mangled);
    }
  }
}

// The plug-in defines only its own code and its entry; every host operation,
// and the host classes' vtables and type information, come from the process
// that loads it.
TEST(PluginLoad, LibraryExportsItsEntryAndImportsTheHost) {
  const ElfDynamicInfo info = read_elf_dynamic(SMD_PLUGIN_PATH);
  EXPECT_EQ(info.soname, "qv520.so");
  for (const std::string& needed : info.needed) {
    EXPECT_EQ(needed.find("smdhost"), std::string::npos) << needed;
  }

  const ElfDynamicInfo::Symbol* entry = info.find("get_providers");
  ASSERT_NE(entry, nullptr) << "get_providers is not exported under its plain name";
  EXPECT_TRUE(entry->defined);
  EXPECT_EQ(entry->type, STT_FUNC);
  EXPECT_EQ(entry->bind, STB_GLOBAL);

  const std::vector<std::string> host_classes = {"VDeviceInterface", "SMDVDevice", "SMDSPDevice",
                                                 "SPModbus", "SMDController"};
  // Defined in line in the host's headers, so the plug-in carries copies.
  const std::set<std::string> inline_defaults = {
      "VDeviceInterface::Get_Value(unsigned int, std::string const&) const",
      "VDeviceInterface::LoadFromCache(std::string const&)",
      "VDeviceInterface::DataId() const",
      "VDeviceInterface::DeviceType() const",
      "VDeviceInterface::UseControllerDb()",
      "SMDVDevice::GetChildVDevice(unsigned int)",
      "SMDVDevice::GetAllChildVDevices()",
      "SPModbus::on_error()",
  };
  std::set<std::string> imported;
  for (const ElfDynamicInfo::Symbol& symbol : info.symbols) {
    const std::string name = readable(symbol.name.c_str());
    bool host = name.rfind("get_ttime(", 0) == 0;
    for (const std::string& cls : host_classes) {
      if (symbol.type == STT_FUNC || !symbol.defined) {
        host = host || (name.rfind(cls + "::", 0) == 0 && inline_defaults.count(name) == 0);
      }
      for (const char* kind : {"vtable for ", "typeinfo for ", "typeinfo name for "}) {
        host = host || name == kind + cls;
      }
    }
    if (!host) continue;
    EXPECT_FALSE(symbol.defined) << name << " is defined in the plug-in";
    if (!symbol.defined) imported.insert(name);
  }

  // What a round, a poll and the settings call in the host, at the least.
  for (const char* needed : {
           "SPModbus::SPModbus()",
           "SPModbus::~SPModbus()",
           "typeinfo for SPModbus",
           "get_ttime(boost::posix_time::ptime)",
           "SMDVDevice::SendSP(int, unsigned char const*, unsigned int, bool)",
           "SMDSPDevice::Reset()",
           "SMDVDevice::CheckAOReport(std::string const&, float)",
           "SMDVDevice::CheckThreshold(std::string const&, std::string const&, float const&, int)",
           "SMDVDevice::DoBatchCheckThreshold(std::vector<rule_value, std::allocator<rule_value> > "
           "const&)",
           "SMDVDevice::SaveDeviceHistory(unsigned char const*, unsigned int)",
           "SMDSPDevice::RefreshStatus()",
           "SPModbus::modbus_read_registers(int, int)",
           "SPModbus::InitSetting(Json::Value const&)",
       }) {
    EXPECT_EQ(imported.count(needed), 1u) << needed << " is not imported from the host";
  }
}

}  // namespace
