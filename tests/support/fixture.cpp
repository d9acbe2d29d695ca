/*
 * Puts a device together from direct framework calls and turns bus transfers and connector-manager
 * reports into short text lines that tests can compare. Build works from the outside in: platform
 * reset, chip attached, device and context, the objects that hang on the device, and only then the
 * interrupt connected. Destroy takes these down again and uses chip_ as the mark that something
 * was built. The logs live in the chip and the platform, not in the fixture, so the observation
 * methods read them anew on each call until ClearObservations empties them.
 */
#include "tests/support/fixture.h"

#include <cstdio>

#include "sim/bus.h"

namespace pdctest {

namespace {

// The digit count is a minimum width, padded with zeros: 0x1A with 2 digits gives "1A", and 0x100
// with 2 digits still gives "100". Sixteen digits are the most a 64-bit value needs, so the
// 24-byte buffer holds them and the terminator.
std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof(text), "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

bool IsAlertTraffic(const sim::Transfer& transfer) {
    return transfer.Target == TARGET_ALERT && transfer.Register == REG_ALERT;
}

std::string Describe(const sim::Transfer& transfer) {
    std::string line = "t" + std::to_string(transfer.Target) + (transfer.Read ? " R " : " W ") +
                       Hex(transfer.Register, 2) + " [";
    for (size_t i = 0; i < transfer.Data.size(); ++i) {
        if (i != 0) line += ' ';
        line += Hex(transfer.Data[i], 2);
    }
    line += ']';
    // A successful transfer gets no suffix, so a line that ends at the bracket means success. The
    // two expected bus failures get short words, and other codes are printed in full.
    if (transfer.Status == STATUS_NO_SUCH_DEVICE) line += " nak";
    else if (transfer.Status == STATUS_IO_TIMEOUT) line += " timeout";
    else if (transfer.Status != STATUS_SUCCESS) line += " status=0x" + Hex(static_cast<uint32_t>(transfer.Status), 8);
    return line;
}

// Optional arguments are printed only if the report carries them, so a test that compares whole
// lines also notices an argument that is missing or was added.
std::string Describe(const platform::ucm::Report& report) {
    std::string line = report.Function + " id=0x" + Hex(report.ConnectorId, 3);
    if (report.Attach) {
        const auto& a = *report.Attach;
        line += " attach={" + std::to_string(a.Size) + "," + std::to_string(a.Partner) + "," +
                std::to_string(a.CurrentAdvertisement) + "," + std::to_string(a.ChargingState) + "}";
    }
    if (report.PdConnState) {
        const auto& p = *report.PdConnState;
        line += " pd={" + std::to_string(p.Size) + "," + std::to_string(p.PdConnState) + ",0x" + Hex(p.Rdo.Ul, 8) + "," +
                std::to_string(p.ChargingState) + "}";
    }
    if (report.Value) line += " value=" + std::to_string(*report.Value);
    // Success is an optional bool: the first test asks whether the report has one, the second
    // reads it. A reported false therefore shows as success=0 rather than vanishing.
    if (report.Success) line += std::string(" success=") + (*report.Success ? "1" : "0");
    if (report.Role) line += " role=" + std::to_string(*report.Role);
    // Pdos is a plain list that cannot say "absent", so the function name decides. A capabilities
    // report without entries still prints "pdos=[]".
    if (report.Function == "UcmConnectorPdSourceCaps" || report.Function == "UcmConnectorPdPartnerSourceCaps") {
        line += " pdos=[";
        for (size_t i = 0; i < report.Pdos.size(); ++i) {
            if (i != 0) line += ',';
            line += "0x" + Hex(report.Pdos[i], 8);
        }
        line += ']';
    }
    if (report.Status != STATUS_SUCCESS) line += " status=0x" + Hex(static_cast<uint32_t>(report.Status), 8);
    return line;
}

// The slot is written only after the open has succeeded; on failure it keeps its old contents and
// the new target is deleted.
NTSTATUS OpenTarget(WDFDEVICE device, I2C_TARGET_SLOT* slot) {
    // The hub names a connection by its 64-bit ID as 16 hex digits. High 0x1 and low 0x2 give a
    // path that ends in 0000000100000002.
    uint64_t id = (static_cast<uint64_t>(slot->ConnectionIdHigh) << 32) | slot->ConnectionIdLow;
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(id));
    std::wstring path = L"\\Device\\RESOURCE_HUB\\";
    for (const char* c = hex; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);

    UNICODE_STRING name;
    // The UNICODE_STRING only points into path, which must therefore stay alive and unchanged
    // until the open call returns. Length counts bytes, not characters, and leaves out the
    // terminator: 21 prefix characters and 16 digits make 37 * sizeof(WCHAR).
    name.Buffer = path.data();
    name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;

    WDFIOTARGET target = nullptr;
    NTSTATUS status = WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &target);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, GENERIC_READ | GENERIC_WRITE);
    status = WdfIoTargetOpen(target, &params);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(target));
        return status;
    }
    slot->IoTarget = target;
    slot->ConnectionKind = 4;  // I2C
    return STATUS_SUCCESS;
}

void DeviceTest::SetUp() { Build(Options()); }

void DeviceTest::TearDown() { Destroy(); }

// SetUp has already built a device by the time a test body runs, so that one has to go before
// Build overwrites the members that refer to it.
void DeviceTest::Rebuild(const FixtureOptions& options) {
    Destroy();
    Build(options);
}

void DeviceTest::Build(const FixtureOptions& options) {
    options_ = options;
    platform::Reset(options.Mode);
    // ADD_FAILURE marks the test as failed without leaving the handler, so the code that caused
    // the message runs on and later messages are reported too.
    platform::SetVerifierHandler([](const std::string& message) { ADD_FAILURE() << "verifier: " << message; });
    DriverStateInitialize();

    sim::ChipConfig config;
    config.Variant = options.Variant;
    chip_ = std::make_unique<sim::Chip>(config);
    chip_->Attach();

    driver_ = platform::CreateTestDriver();
    device_ = platform::CreateTestDevice(driver_, WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT));
    ASSERT_NE(device_, nullptr);
    context_ = WdfObjectGetTypedContext(device_, DEVICE_CONTEXT);
    ASSERT_NE(context_, nullptr);
    context_->Device = device_;

    platform::RunAsDevice(device_, [&] {
        UCM_MANAGER_CONFIG ucmConfig;
        UCM_MANAGER_CONFIG_INIT(&ucmConfig);
        ASSERT_EQ(UcmInitializeDevice(device_, &ucmConfig), STATUS_SUCCESS);

        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // With the device as parent, the framework deletes the collection together with the
        // device, so Destroy needs no separate step for it. The work item below is tied to the
        // device in the same way.
        attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device_);
        ASSERT_EQ(WdfCollectionCreate(&attributes, &context_->Connectors), STATUS_SUCCESS);
        for (int i = 0; i < options.Records; ++i) {
            PCONNECTOR_RECORD record = ConnectorRecordCreate(context_);
            ASSERT_NE(record, nullptr);
            record->ConnectorId = ConnectorIdOf(i);
        }
        // The records, their IDs and the count are in place before ConnectorsInitialize, which
        // receives nothing but the context. With Records = 0 the collection stays empty and the
        // call must still succeed.
        context_->ConnectorCount = static_cast<UCHAR>(options.Records);
        ASSERT_EQ(ConnectorsInitialize(context_), STATUS_SUCCESS);

        // What port preparation leaves: both ports at the default mode, the slots of Port[0]
        // on the chip's connections, the interrupt slot filled.
        for (PORT_CONTEXT& port : context_->Port) {
            port.PortMode = PORT_MODE_DEFAULT;
            for (I2C_TARGET_SLOT& slot : port.Targets) slot.Device = device_;
        }
        PORT_CONTEXT& port0 = context_->Port[0];
        for (int i = 0; i < I2C_TARGET_COUNT; ++i) {
            uint64_t id = sim::DefaultConnectionId(i);
            // The casts split the ID into the two 32-bit halves that OpenTarget joins again. The
            // IDs are filled in even if OpenTargets is false, so a test can open a slot itself
            // later.
            port0.Targets[i].ConnectionIdLow = static_cast<ULONG>(id);
            port0.Targets[i].ConnectionIdHigh = static_cast<ULONG>(id >> 32);
            if (options.OpenTargets) {
                ASSERT_EQ(OpenTarget(device_, &port0.Targets[i]), STATUS_SUCCESS);
            }
        }

        port0.Interrupt.EvtInterruptIsr = EvtInterruptIsrPassive;
        port0.Interrupt.Device = device_;
        port0.Interrupt.PassiveHandling = 1;
        CM_PARTIAL_RESOURCE_DESCRIPTOR raw = {};
        raw.Type = CmResourceTypeInterrupt;
        raw.u.Interrupt.Vector = sim::kDefaultInterruptVector;
        // Raw and translated descriptions are the same here. The config holds only pointers to
        // these locals, so the interrupt has to be created while both are in scope.
        CM_PARTIAL_RESOURCE_DESCRIPTOR translated = raw;
        WDF_INTERRUPT_CONFIG interruptConfig;
        WDF_INTERRUPT_CONFIG_INIT(&interruptConfig, EvtInterruptIsrPassive, nullptr);
        interruptConfig.PassiveHandling = TRUE;
        interruptConfig.InterruptRaw = &raw;
        interruptConfig.InterruptTranslated = &translated;
        ASSERT_EQ(WdfInterruptCreate(device_, &interruptConfig, WDF_NO_OBJECT_ATTRIBUTES, &interrupt_),
                  STATUS_SUCCESS);
        port0.Interrupt.InterruptHandle = interrupt_;

        WDF_WORKITEM_CONFIG workConfig;
        WDF_WORKITEM_CONFIG_INIT(&workConfig, EvtWorkItemD0);
        WDF_OBJECT_ATTRIBUTES workAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&workAttributes, WORKITEM_CONTEXT);
        workAttributes.ParentObject = reinterpret_cast<WDFOBJECT>(device_);
        ASSERT_EQ(WdfWorkItemCreate(&workConfig, &workAttributes, &context_->WorkItem), STATUS_SUCCESS);
        (WdfObjectGetTypedContext(context_->WorkItem, WORKITEM_CONTEXT))->Device = device_;
    });

    // The context becomes current before the interrupt is connected, so that an interrupt arriving
    // at once finds it set. Destroy keeps the mirrored order: disconnect first, then clear the
    // context.
    SetCurrentContext(context_);
    platform::ConnectInterrupt(interrupt_);
    // Bus traffic and reports caused by the build itself are dropped, so a test starts with empty
    // logs.
    ClearObservations();
}

void DeviceTest::Destroy() {
    // Makes a second call harmless, as when a test has nothing built at TearDown. Build creates
    // the chip before the device and the interrupt, so a build that stopped halfway still gets
    // here with a chip, and the null checks below cover what it did not reach.
    if (chip_ == nullptr) return;
    if (platform::Mode() == platform::RunMode::Threaded) {
        // Other threads may still be using the device, so removal waits for them. EXPECT instead
        // of ASSERT lets the teardown go on after a timeout.
        EXPECT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    }
    if (interrupt_ != nullptr) platform::DisconnectInterrupt(interrupt_);
    SetCurrentContext(nullptr);
    if (device_ != nullptr) platform::RemoveTestDevice(device_);
    // The chip stays attached until the device is removed, so transfers made during removal still
    // have a partner.
    chip_->Detach();
    platform::Reset(platform::RunMode::Deterministic);
    chip_.reset();
    driver_ = nullptr;
    device_ = nullptr;
    context_ = nullptr;
    interrupt_ = nullptr;
}

void DeviceTest::Settle() {
    if (platform::Mode() == platform::RunMode::Threaded) {
        ASSERT_TRUE(platform::WaitIdle(std::chrono::seconds(10)));
    } else {
        platform::RunUntilIdle();
    }
}

void DeviceTest::RunWorkItem() {
    WdfWorkItemEnqueue(context_->WorkItem);
    Settle();
}

std::vector<std::string> DeviceTest::Bus() const {
    std::vector<std::string> lines;
    for (const sim::Transfer& transfer : chip_->Log()) {
        if (!IsAlertTraffic(transfer)) lines.push_back(Describe(transfer));
    }
    return lines;
}

std::vector<std::string> DeviceTest::FullBus() const {
    std::vector<std::string> lines;
    for (const sim::Transfer& transfer : chip_->Log()) lines.push_back(Describe(transfer));
    return lines;
}

std::vector<std::string> DeviceTest::ReportLines() const {
    std::vector<std::string> lines;
    for (const platform::ucm::Report& report : platform::ucm::Reports()) lines.push_back(Describe(report));
    return lines;
}

std::vector<std::string> DeviceTest::DebugTexts() const {
    std::vector<std::string> texts;
    for (const platform::debug::Text& text : platform::debug::Texts()) texts.push_back(text.Text);
    return texts;
}

void DeviceTest::ClearObservations() {
    chip_->ClearLog();
    platform::ucm::ClearReports();
    platform::debug::Clear();
}

}  // namespace pdctest
