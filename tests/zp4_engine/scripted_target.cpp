/*
 * Plays a flash target behind a serial port, in memory and on a test clock, so that a flash engine
 * can be run against it without hardware. Write feeds the engine's bytes in: during a download
 * they step the boot ROM and preloader states held in stage_, afterwards they gather in in_ until
 * TakeMails finds whole frames. Answer carries each request out on the simulated memory, and Send
 * queues the confirmation in out_, bent by a fault rule where one matches. WaitReadable and Read
 * hand out_ back. Nothing runs between these calls, and time passes only where they pause the
 * clock.
 */
#include "scripted_target.h"

#include "boot.h"
#include "checksum.h"
#include "pcmails_frame.h"

#include <algorithm>

namespace engine_test
{

namespace
{

constexpr uint32_t kStxEveryMs = 30;
constexpr PortHandle kFakePort = 7;
constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kStatusFailed = 0;
constexpr uint16_t kChipEraseCommand = 0x10; // what the engine sends for a QSPI chip erase
constexpr const char *kHungUp = "the line hung up";

void Put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first and low byte first within it: 0x00010000 goes out as 00 00 01 00.
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Offset of a confirmation's status byte; 0: the confirmation has none.
size_t StatusAt(uint8_t cfm)
{
    switch (cfm) {
    case WRITE_MEM8_CFM:
    case WRITE_MEM16_CFM:
    case WRITE_MEM32_CFM:
    case PROG_FLASH_CFM:
    case FILL_MEM16_CFM:
        return kMailDataAt;
    // This confirmation carries no count, so its status follows the primitive (1 byte) and the
    // address (4 bytes) directly.
    case FLASH_ERASE_CFM:
        return 5;
    case WRITE_CONFIG_CFM:
    case SET_BAUDRATE_CFM:
    case WRITE_BMC_REG_CFM:
    case JUMP_TO_ADDR_CFM:
        return 1;
    default:
        return 0;
    }
}

} // namespace

ScriptedTarget::ScriptedTarget(FakeClock &clock, uint32_t flashStart, uint32_t flashSize, uint32_t sectorSize)
    : clock_(clock), flashStart_(flashStart), flashSize_(flashSize), sectorSize_(sectorSize)
{
}

void ScriptedTarget::AddFault(uint8_t primitive, MailFault fault, int times)
{
    rules_.push_back({primitive, fault, times});
}

void ScriptedTarget::StartInBootRom(bool preloader)
{
    preloader_ = preloader;
    stage_ = Stage::WaitSoh;
    // The first STX is due at once, so the first wait after this call finds it without moving the
    // clock.
    nextStx_ = clock_.NowMs();
}

void ScriptedTarget::SetMemory(uint32_t address, const Bytes &bytes)
{
    Store(address, bytes.data(), bytes.size());
}

// Held bytes lie over the memory: Byte looks here first, so what a mail stores or erases at these
// addresses never shows. A test can thus keep a register busy whatever the engine writes to it.
void ScriptedTarget::HoldMemory(uint32_t address, const Bytes &bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
        held_[address + static_cast<uint32_t>(i)] = bytes[i];
}

uint8_t ScriptedTarget::Byte(uint32_t address) const
{
    const auto hold = held_.find(address);
    if (hold != held_.end())
        return hold->second;
    const auto it = memory_.find(address);
    if (it != memory_.end())
        return it->second;
    // An address with no stored byte reads as erased flash inside the flash range and as zero
    // elsewhere. Erase relies on this, as it only drops entries.
    const bool flash = address >= flashStart_ && address - flashStart_ < flashSize_;
    return flash ? 0xFF : 0x00;
}

Bytes ScriptedTarget::Read(uint32_t address, uint32_t length) const
{
    Bytes b(length);
    for (uint32_t i = 0; i < length; ++i)
        b[i] = Byte(address + i);
    return b;
}

// Counts each well-formed request that arrived, repeats and faulted ones included: a mail sent 3
// times for want of an answer counts 3.
int ScriptedTarget::Requests(uint8_t primitive) const
{
    const auto it = requests_.find(primitive);
    return it == requests_.end() ? 0 : it->second;
}

PortHandle ScriptedTarget::Open(const std::string &, uint32_t baud, PortOpenFailure *)
{
    rates_.push_back(baud);
    return kFakePort;
}

bool ScriptedTarget::SetRate(PortHandle, uint32_t baud)
{
    // As a real port: the rate change purges what had arrived.
    rates_.push_back(baud);
    // Answers queued but not yet read are lost here, so the engine has to read a confirmation
    // before it changes the rate.
    out_.clear();
    return true;
}

bool ScriptedTarget::Write(PortHandle, const uint8_t *data, size_t length, uint32_t, std::string *fault)
{
    if (hungUp_) {
        *fault = kHungUp;
        return false;
    }
    clock_.PauseMs(1); // the bytes take their time on the wire
    // The stage is looked at once per write. Bytes that follow, in the same write, the one that
    // ends the download still go to BootByte, which ignores them in the mail stage; they do not
    // reach in_.
    if (stage_ != Stage::Mails) {
        for (size_t i = 0; i < length; ++i)
            BootByte(data[i]);
        return true;
    }
    in_.insert(in_.end(), data, data + length);
    TakeMails();
    return true;
}

size_t ScriptedTarget::Read(PortHandle, uint8_t *buffer, size_t maxLength, std::string *fault)
{
    if (hungUp_) {
        *fault = kHungUp;
        return 0;
    }
    Announce();
    const size_t n = std::min(maxLength, out_.size());
    std::copy(out_.begin(), out_.begin() + static_cast<long>(n), buffer);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    return n;
}

bool ScriptedTarget::WaitReadable(PortHandle, uint32_t timeoutMs, std::string *fault)
{
    if (hungUp_) {
        *fault = kHungUp;
        // Reports the port as readable without using up the time-out, so a hang-up is noticed at
        // once.
        return true;
    }
    Announce();
    if (!out_.empty())
        return true;
    // Announce has just run and left out_ empty, so while announcing nextStx_ lies in the future
    // and the subtraction below can't wrap. With the next STX due at 30, a wait of 100 ms begun at
    // 10 moves the clock by 20 and succeeds; a wait of 5 ms moves it to 15 and times out.
    const bool announcing = stage_ == Stage::WaitSoh && boot_ != BootFault::Silent;
    if (announcing && nextStx_ <= clock_.NowMs() + timeoutMs) {
        clock_.PauseMs(static_cast<uint32_t>(nextStx_ - clock_.NowMs()));
        Announce();
        return true;
    }
    clock_.PauseMs(timeoutMs);
    return false;
}

// The boot ROM sends STX while it waits for SOH.
void ScriptedTarget::Announce()
{
    if (stage_ != Stage::WaitSoh || boot_ == BootFault::Silent || clock_.NowMs() < nextStx_)
        return;
    out_.push_back(STX);
    // Counted from now, not from the missed time: if an STX due at 30 is first asked for at 95,
    // one STX goes out and the next is due at 125, with no burst to catch up.
    nextStx_ = clock_.NowMs() + kStxEveryMs;
}

void ScriptedTarget::BootByte(uint8_t b)
{
    switch (stage_) {
    case Stage::WaitSoh:
        // Anything before SOH is dropped, but once a header has begun its length bytes may take
        // any value.
        if (header_.empty() && b != SOH)
            return;
        header_.push_back(b);
        if (header_.size() < 3)
            return;
        // The length comes low byte first: SOH 34 12 announces 0x1234 bytes.
        blockLeft_ = static_cast<uint32_t>(header_[1] | header_[2] << 8);
        blockCheck_ = 0;
        header_.clear();
        // The stage stays at WaitSoh with the header cleared, so the block that may follow is
        // skipped up to a byte equal to SOH.
        if (boot_ == BootFault::NoAck || boot_ == BootFault::Silent)
            return;
        out_.push_back(ACK);
        stage_ = Stage::Block;
        return;
    case Stage::Block:
        blockCheck_ ^= b;
        if (--blockLeft_ != 0)
            return;
        // CheckByte picks the fault by the current stage, so it has to be called before stage_
        // changes; the same holds for the second block.
        out_.push_back(CheckByte());
        stage_ = boot_ == BootFault::WrongCheck ? Stage::WaitSoh : Stage::WaitAck;
        return;
    case Stage::WaitAck:
        // The block runs: the preloader, or the flash loader that answers mails from here on.
        if (b == ACK)
            stage_ = preloader_ ? Stage::Hello : Stage::Mails;
        return;
    default:
        PreloaderByte(b);
        return;
    }
}

// The preloader: hello 01 -> 02, three baud codes (the PC then moves to the final rate),
// ready 03 -> 04, the flash loader's length high byte first, the block, its check byte.
void ScriptedTarget::PreloaderByte(uint8_t b)
{
    switch (stage_) {
    case Stage::Hello:
        if (b != kPreloaderHello || boot_ == BootFault::PreloaderSilent)
            return;
        out_.push_back(kPreloaderHelloAnswer);
        stage_ = Stage::BaudCodes;
        // blockLeft_ counts the baud codes here; their values are not looked at.
        blockLeft_ = 3;
        return;
    case Stage::BaudCodes:
        if (--blockLeft_ == 0)
            stage_ = Stage::Ready;
        return;
    case Stage::Ready:
        if (b != kPreloaderReady)
            return;
        out_.push_back(kPreloaderReadyAnswer);
        stage_ = Stage::Length;
        return;
    case Stage::Length:
        header_.push_back(b);
        if (header_.size() < 2)
            return;
        // High byte first, unlike the boot ROM's header: 12 34 means 0x1234 bytes.
        blockLeft_ = static_cast<uint32_t>(header_[0] << 8 | header_[1]);
        blockCheck_ = 0;
        header_.clear();
        stage_ = Stage::SecondBlock;
        return;
    case Stage::SecondBlock:
        blockCheck_ ^= b;
        if (--blockLeft_ != 0)
            return;
        out_.push_back(CheckByte());
        // No ACK is awaited here, and mails are taken even after a wrong check byte; it is up to
        // the engine to stop.
        stage_ = Stage::Mails;
        return;
    default:
        return;
    }
}

uint8_t ScriptedTarget::CheckByte() const
{
    const bool wrong = (stage_ == Stage::Block && boot_ == BootFault::WrongCheck) ||
                       (stage_ == Stage::SecondBlock && boot_ == BootFault::PreloaderWrongCheck);
    return wrong ? static_cast<uint8_t>(blockCheck_ ^ 0x5A) : blockCheck_;
}

void ScriptedTarget::TakeMails()
{
    for (;;) {
        // Finds the next frame start after stray bytes, each of which counts as a bad frame.
        while (!in_.empty() && in_[0] != kMailHeader) {
            ++badFrames_;
            in_.erase(in_.begin());
        }
        if (in_.size() < 3)
            return;
        const size_t length = static_cast<size_t>(in_[1] | in_[2] << 8);
        // An incomplete frame stays in in_ until a later write brings the rest.
        if (in_.size() < length + kMailFrameOverhead)
            return;
        const Bytes frame(in_.begin(), in_.begin() + static_cast<long>(length + kMailFrameOverhead));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(frame.size()));
        const Bytes request(frame.begin() + 3, frame.begin() + 3 + static_cast<long>(length));
        // Building the frame again from its payload and comparing all of it checks the header,
        // length and check bytes in one go. The emptiness test comes first because request[0] is
        // read below.
        if (request.empty() || BuildMailFrame(request.data(), static_cast<uint16_t>(length)) != frame) {
            ++badFrames_;
            continue;
        }
        ++requests_[request[0]];
        if (request[0] == hangUpAt_) {
            // The request is counted but neither carried out nor answered. The write that brought
            // it still succeeds; the next port call reports the fault.
            hungUp_ = true;
            return;
        }
        // The request takes effect before Send applies a fault, so even a refused or unanswered
        // erase has erased. A repeated programming mail does no harm: the same bytes ANDed in
        // twice give the same result.
        Send(request, Answer(request));
    }
}

Bytes ScriptedTarget::Answer(const Bytes &request)
{
    const PayloadView r(request.data(), request.size());
    const uint8_t primitive = r.U8(0);
    const uint32_t address = r.U32(kMailAddrAt);
    const uint16_t count = r.U16(kMailCountAt);
    Bytes cfm = {static_cast<uint8_t>(primitive + 1)};
    auto addressed = [&] {
        Put32(cfm, address);
        Put16(cfm, count);
    };
    // The count is in units, not bytes: 1024 units of width 2 return 2048 bytes.
    auto readUnits = [&](uint32_t width) {
        addressed();
        const Bytes data = Read(address, count * width);
        cfm.insert(cfm.end(), data.begin(), data.end());
    };
    switch (primitive) {
    case READ_MEM8_REQ:
        readUnits(1);
        break;
    case READ_MEM16_REQ:
    case READ_PROG_MEM16_REQ:
        readUnits(2);
        break;
    case READ_MEM32_REQ:
        readUnits(4);
        break;
    case WRITE_MEM16_REQ:
        // Stores no more than the request carries: a count of 4 with 6 data bytes stores 6, while
        // the confirmation still echoes 4.
        Store(address, request.data() + kMailDataAt,
              std::min<size_t>(2u * count, request.size() - kMailDataAt));
        addressed();
        cfm.push_back(kStatusOk);
        break;
    case PROG_FLASH_REQ:
        Program(address, request.data() + kMailDataAt,
                std::min<size_t>(2u * count, request.size() - kMailDataAt));
        addressed();
        cfm.push_back(kStatusOk);
        break;
    case WRITE_MEM32_REQ:
        Store(address, request.data() + kMailDataAt,
              std::min<size_t>(4u * count, request.size() - kMailDataAt));
        addressed();
        cfm.push_back(kStatusOk);
        break;
    case FILL_MEM16_REQ: {
        const uint8_t fill[2] = {r.U8(7), r.U8(8)};
        for (uint32_t i = 0; i < count; ++i)
            Store(address + i, &fill[i % 2], 1);
        addressed();
        cfm.push_back(kStatusOk);
        break;
    }
    case READ_SW_VERSION_REQ:
        cfm.insert(cfm.end(), {2, 67, 11});
        break;
    case CALC_CRC32_REQ: {
        const uint32_t length = r.U32(5);
        const Bytes data = Read(address, length);
        Put32(cfm, address);
        Put32(cfm, length);
        Put32(cfm, checksum::crc32(data.data(), data.size()));
        break;
    }
    case FLASH_ERASE_REQ:
        // In an erase request the word at the count's place is the command. A chip erase ignores
        // the address; otherwise 0xBE002100 with 0x1000-byte sectors clears from 0xBE002000. The
        // rounding works from address 0, so the flash start must be a multiple of the sector size.
        if (count == kChipEraseCommand)
            Erase(flashStart_, flashSize_);
        else
            Erase(address - address % sectorSize_, sectorSize_); // the sector that holds it
        Put32(cfm, address);
        cfm.push_back(kStatusOk);
        break;
    case READ_PROPRIETARY_DATA_REQ:
        cfm.insert(cfm.end(), {r.U8(1), 0x50, 0x68, 0xC2});
        Put16(cfm, 0x2816);
        // The same sizes that Byte and Erase work with, so the engine's view of the sectors
        // matches the simulated flash.
        Put32(cfm, flashSize_);
        Put32(cfm, sectorSize_);
        break;
    // Only the OK goes back. A baud switch changes nothing in the target; rates_ records what the
    // engine sets on its own port.
    default: // WRITE_CONFIG_REQ, SET_BAUDRATE_REQ, WRITE_BMC_REG_REQ, JUMP_TO_ADDR_REQ
        cfm.push_back(kStatusOk);
        break;
    }
    return cfm;
}

void ScriptedTarget::Store(uint32_t address, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        memory_[address + static_cast<uint32_t>(i)] = bytes[i];
}

// Programming a flash only clears bits: what was not erased before shows through.
void ScriptedTarget::Program(uint32_t address, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        // Old 0xF0 programmed with 0x3C gives 0x30, and erased 0xFF takes the new byte as it is.
        // Outside the flash range an unset byte reads 0x00 and stays so.
        memory_[a] = static_cast<uint8_t>(Byte(a) & bytes[i]);
    }
}

void ScriptedTarget::Erase(uint32_t address, uint32_t length)
{
    memory_.erase(memory_.lower_bound(address), memory_.lower_bound(address + length));
}

void ScriptedTarget::Send(const Bytes &request, Bytes cfm)
{
    // The earliest added rule with sends left wins. Used-up rules stay in the list at 0 and are
    // passed over, so two rules for one primitive act one after the other; a negative count never
    // runs out and hides those behind it.
    const auto rule = std::find_if(rules_.begin(), rules_.end(),
                                   [&](const Rule &x) { return x.Primitive == request[0] && x.Times != 0; });
    if (rule == rules_.end()) {
        const Bytes frame = BuildMailFrame(cfm.data(), static_cast<uint16_t>(cfm.size()));
        out_.insert(out_.end(), frame.begin(), frame.end());
        return;
    }
    if (rule->Times > 0)
        --rule->Times;
    if (rule->Fault == MailFault::Silence)
        return;
    if (rule->Fault == MailFault::Refuse) {
        // Index 0 holds the primitive, so 0 can stand for no status byte. Such an answer is
        // refused by returning the request's own primitive instead of the confirmation's.
        if (const size_t at = StatusAt(cfm[0]))
            cfm[at] = kStatusFailed;
        else
            cfm[0] = request[0];
    }
    // A refusal is framed after the change, so it arrives as a valid mail; the other two faults
    // damage the finished frame.
    Bytes frame = BuildMailFrame(cfm.data(), static_cast<uint16_t>(cfm.size()));
    if (rule->Fault == MailFault::BadCrc)
        frame.back() ^= 0xFF;
    if (rule->Fault == MailFault::Short)
        frame.resize(frame.size() / 2);
    out_.insert(out_.end(), frame.begin(), frame.end());
}

} // namespace engine_test
