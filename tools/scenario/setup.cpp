// The set-up commands: the ACPI namespace below the device node, the hardware resources of the
// start and the bus interface.
#include "tools/scenario/forms.h"

#include "platform/pnp.h"

namespace pdcsim::lang {

namespace {

void ParseAcpiChild(Args& args, Command& command) {
    AcpiChildSetup& child = command.Child;
    child.Name = args.Word("NAME");
    std::optional<uint64_t> nameLength;
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("option");
        std::string key, value;
        bool contains = false;
        if (token == "no-pld") {
            child.NoPld = true;
            continue;
        }
        if (!SplitOption(token, &key, &value, &contains) || contains) {
            args.Fail("unknown option '" + token + "'");
            break;
        }
        if (key == "flags") {
            child.Flags = static_cast<uint32_t>(args.CheckNumber(value, "flags", 0xFFFFFFFF));
        } else if (key == "token") {
            child.Token = static_cast<uint8_t>(args.CheckNumber(value, "token", 0xFF));
        } else if (key == "position") {
            child.Position = static_cast<uint8_t>(args.CheckNumber(value, "position", 0xFF));
        } else if (key == "pld") {
            std::vector<uint8_t> bytes;
            if (!ParseHexBytes(value, &bytes)) args.Fail("pld needs hex bytes, two digits each, not '" + value + "'");
            child.Pld = std::move(bytes);
        } else if (key == "pld-length") {
            child.PldLength = static_cast<uint16_t>(args.CheckNumber(value, "pld-length", 0xFFFF));
        } else if (key == "pld-signature") {
            child.PldSignature = static_cast<uint32_t>(args.CheckNumber(value, "pld-signature", 0xFFFFFFFF));
        } else if (key == "pld-count") {
            child.PldCount = static_cast<uint32_t>(args.CheckNumber(value, "pld-count", 0xFFFFFFFF));
        } else if (key == "pld-type") {
            child.PldType = static_cast<uint16_t>(args.CheckNumber(value, "pld-type", 0xFFFF));
        } else if (key == "eval-status") {
            child.EvalStatus = static_cast<NTSTATUS>(args.CheckNumber(value, "eval-status", 0xFFFFFFFF));
        } else if (key == "name-length") {
            nameLength = args.CheckNumber(value, "name-length", 4096);
        } else {
            args.Fail("unknown option '" + key + "'");
        }
    }
    if (args.Ok() && nameLength) {
        if (*nameLength < child.Name.size()) {
            args.Fail("name-length " + std::to_string(*nameLength) + " is shorter than the name");
        } else {
            // Long names: the given name followed by as many 'X' as it takes.
            child.Name.append(*nameLength - child.Name.size(), 'X');
        }
    }
}

void ParseAcpiClear(Args& args, Command& command) {
    if (!args.AtEnd()) command.Word = args.Choice("what", {"all"});
    args.End();
}

void ParseAcpiAnswer(Args& args, Command& command) {
    command.Word = args.Choice("the answer", {"normal", "needed-not-larger", "needed-zero", "overflow-wrong-signature",
                                              "success-wrong-signature", "zero-children"});
    args.End();
}

void ParseAcpiRawAnswer(Args& args, Command& command) {
    std::string hex = args.Word("HEX");
    if (args.Ok() && hex != "-" && !ParseHexBytes(hex, &command.Bytes)) {
        args.Fail("HEX must be hex bytes, two digits each, or - for none; not '" + hex + "'");
    }
    command.Numbers.push_back(STATUS_SUCCESS);
    if (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("status=S");
        std::string key, value;
        bool contains = false;
        if (!SplitOption(token, &key, &value, &contains) || contains || key != "status") {
            args.Fail("unknown option '" + token + "'");
        } else {
            command.Numbers[0] = args.CheckNumber(value, "status", 0xFFFFFFFF);
        }
    }
    args.End();
}

// Resource tokens: i2c spi uart gpio (connections), connection:CLASS:TYPE, interrupt; a
// connection may carry :ID, an interrupt :VECTOR; *N or =N repeats a token N times.
void ParseResources(Args& args, Command& command) {
    if (args.AtEnd()) {
        args.Fail("missing the resource list");
        return;
    }
    if (args.Remaining() == 1 && (args.Peek() == "default" || args.Peek() == "none")) {
        command.DefaultResources = args.Word("list") == "default";
        return;
    }
    while (args.Ok() && !args.AtEnd()) {
        std::string token = args.Word("resource");
        uint64_t count = 1;
        size_t repeat = token.find_first_of("*=");
        if (repeat != std::string::npos) {
            count = args.CheckNumber(token.substr(repeat + 1), "the repeat count", 64);
            token.resize(repeat);
            if (args.Ok() && count == 0) args.Fail("a repeat count must be at least 1");
        }
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            size_t colon = token.find(':', start);
            parts.push_back(token.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        ResourceItem item;
        const std::string& kind = parts[0];
        size_t idPart = 1;
        if (kind == "interrupt") {
            item.Interrupt = true;
        } else if (kind == "i2c" || kind == "spi" || kind == "uart") {
            item.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
            item.Type = kind == "i2c"   ? CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C
                        : kind == "spi" ? CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI
                                        : CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART;
        } else if (kind == "gpio") {
            item.Class = CM_RESOURCE_CONNECTION_CLASS_GPIO;
        } else if (kind == "connection") {
            if (parts.size() < 3) {
                args.Fail("connection needs a class and a type: connection:CLASS:TYPE[:ID]");
                break;
            }
            item.Class = static_cast<uint8_t>(args.CheckNumber(parts[1], "the connection class", 0xFF));
            item.Type = static_cast<uint8_t>(args.CheckNumber(parts[2], "the connection type", 0xFF));
            idPart = 3;
        } else {
            args.Fail("unknown resource '" + kind + "' (i2c, spi, uart, gpio, connection:CLASS:TYPE, interrupt)");
            break;
        }
        if (parts.size() > idPart + 1) {
            args.Fail("too many ':' parts in '" + token + "'");
            break;
        }
        if (parts.size() == idPart + 1) {
            if (item.Interrupt) {
                item.Vector = static_cast<uint32_t>(args.CheckNumber(parts[idPart], "the interrupt vector", 0xFFFFFFFF));
            } else {
                item.Id = args.CheckNumber(parts[idPart], "the connection ID", UINT64_MAX);
            }
        }
        for (uint64_t i = 0; i < count; ++i) command.Resources.push_back(item);
    }
    if (args.Ok() && command.Resources.size() > 64) args.Fail("at most 64 resources");
}

void ParseBusInterface(Args& args, Command& command) {
    command.Word = args.Choice("the state", {"present", "absent"});
    args.End();
}

}  // namespace

const Section& SetupCommands() {
    static const Section section =
        {"Set-up before start (or after stop)",
         {
             {"acpi clear", "acpi clear [all]",
              "Removes every child below the device node; the node's own entry stays, unless all is given.",
              "acpi clear", ParseAcpiClear},
             {"acpi child",
              "acpi child NAME [flags=N] [token=B] [position=B] [pld=HEX] [pld-length=N] [pld-signature=N] "
              "[pld-count=N] [pld-type=N] [name-length=N] [no-pld] [eval-status=S]",
              "Adds a child below the device node. flags defaults to 1 (has objects of its own), token to 1, "
              "position to the number of children before it; pld gives the raw _PLD bytes instead, pld-length "
              "the DataLength of the answer, pld-signature its Signature, pld-count its argument Count and "
              "pld-type the Type of its argument (each instead of the right one, the rest of the answer "
              "unchanged), name-length pads the name with X to that many characters, no-pld leaves the child "
              "without a _PLD object, eval-status makes its evaluation fail with S.",
              "acpi child \\_SB.I2C1.TPC0.CON2 token=1 position=2", ParseAcpiChild},
             {"acpi answer", "acpi answer ANSWER",
              "How the enumeration answers. A short buffer gets STATUS_BUFFER_OVERFLOW with the size needed "
              "(normal), with the size just given (needed-not-larger), with 0 (needed-zero) or with a wrong "
              "signature (overflow-wrong-signature); a buffer that fits gets a wrong signature "
              "(success-wrong-signature) or a count of 0 (zero-children).",
              "acpi answer needed-not-larger", ParseAcpiAnswer},
             {"acpi raw-answer", "acpi raw-answer HEX [status=S]",
              "Answers every enumeration with these bytes (and status) instead of the namespace; bytes that do "
              "not fit get the normal overflow answer.",
              "acpi raw-answer 4165694701000000 status=0", ParseAcpiRawAnswer},
             {"resources", "resources default | none | ITEM...",
              "The descriptors of the start, in order: i2c, spi, uart, gpio, connection:CLASS:TYPE (connection "
              "resources, each with :ID for an ID of its own; by default the chip's ID for its slot), interrupt "
              "(with :VECTOR); ITEM*N or ITEM=N repeats an item. default is eight I2C connections and one interrupt.",
              "resources gpio i2c*7 interrupt", ParseResources},
             {"bus-interface", "bus-interface present|absent",
              "Whether the driver below answers the bus interface query at device creation.", "bus-interface absent",
              ParseBusInterface},
         }};
    return section;
}

}  // namespace pdcsim::lang
