// The radio-module half of the upgrade worker: the MCU puts the radio module into its UART
// boot mode, then the worker talks raw bytes to the boot ROM and the preloader and mails to the
// flash loader, and erases, programs and CRC-checks the flash region by region.

#include "upgradedev.h"

#include "checksum.h"
#include "communication.h"
#include "logline.h"
#include "reportpoll.h"
#include "upgvermanage.h"

#include <QFile>

#include <algorithm>
#include <functional>
#include <limits>

namespace
{

// The session uses both rates in turn: enter_bootmode puts the port at 19200 for the boot ROM, and
// change_baudrate moves the module and the port to 230400 before the larger transfers start.
constexpr int kZekBootBaud = 19200;
constexpr int kZekLoaderBaud = 230400;
constexpr int kBootEntryPauseMs = 2000;
constexpr int kPreloaderStartPauseMs = 250;
constexpr int kBaudCodePauseMs = 150;
constexpr int kBaudSettlePauseMs = 100;
constexpr int kPollSleepMs = 1;
constexpr int kBootRecordBytes = 1026;
// Room for the largest mail: 2055 payload bytes plus the 5 of kMailOverhead make 2060. Raise it
// together with kMailMaxPayload, because poll_zek loses a record that does not fit.
constexpr int kMailRecordBytes = 2060;
// Both limits count polls, not milliseconds: the expired callback in poll_zek advances by one per
// call.
constexpr int kBootWaitPasses = 3000;
constexpr int kCfmWaitPasses = 5000;
constexpr int kMaxImageBytes = 0xFFFF; // both boot stages announce the length in 16 bits

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kPreSync2 = 0x03;
constexpr uint8_t kPreSync2Ack = 0x04;
constexpr uint8_t kAck = 0x06;

constexpr uint8_t kMailStart = 0x46;
constexpr int kMailMaxPayload = 2055;
constexpr int kMailOverhead = 5; // start byte, length, CRC

constexpr uint8_t kReadSwVersionReq = 0x0D;
constexpr uint8_t kWriteConfigReq = 0x0F;
constexpr uint8_t kProgFlashReq = 0x11;
constexpr uint8_t kCalcCrc32Req = 0x13;
constexpr uint8_t kFlashEraseReq = 0x15;
constexpr uint8_t kReadProprietaryDataReq = 0x1F;
// These offsets count from the start of the confirmation payload, whose byte 0 is the primitive.
// Each use checks cfm.len first, so a short confirmation is treated as a refusal and not read past
// its end.
constexpr int kProgFlashStatusAt = 7;
constexpr int kEraseStatusAt = 5;
constexpr int kCrcValueAt = 9;
constexpr uint32_t kQspiOffsetAddr = 0x60000000;
constexpr uint8_t kQspiConfig = 0x03;
constexpr uint32_t kSectorBytes = 4096;
constexpr uint16_t kSectorEraseCommand = 0x0030;

// These values are absolute for the whole upgrade and are not divided by step_count. An MCU burn
// that precedes this half ends at 100 / 2 = 50, so the first step here continues at 51.
constexpr int kProgressBootMode = 51;
constexpr int kProgressPreloader = 55;
constexpr int kProgressBaudrate = 58;
constexpr int kProgressFlashLoader = 60;
constexpr int kProgressLoaderChecked = 65;
constexpr int kProgressErased = 75;
constexpr int kProgressProgrammed = 95;
constexpr int kProgressVerified = 100;
// Each span fills the gap to the next fixed value: 65 + 10 = 75 (erased) and 75 + 20 = 95
// (programmed). Change the spans and those constants together, or the bar jumps.
constexpr int kProgressEraseSpan = 10;
constexpr int kProgressProgramSpan = 20;

// Preloader baud codes by rate.
int baud_code(int rate)
{
    switch (rate) {
    case 9600:
        return 5;
    case 19200:
        return 6;
    case 57600:
        return 7;
    case 115200:
        return 8;
    case 230400:
        return 9;
    case 460800:
        return 10;
    case 921600:
        return 11;
    case 1843200:
        return 12;
    default:
        // A rate without a code gives -1, on which change_baudrate stops before it sends a code or
        // touches the port.
        return -1;
    }
}

void put_u32(uint8_t *at, uint32_t v)
{
    // Least significant byte first, whatever the host's byte order: 0x60000000 is stored as 00 00
    // 00 60. The caller provides four writable bytes.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t xor_check(const QByteArray &data)
{
    // Both download stages compare this value with the byte the module sends back after the image.
    // For the bytes 12 34 01 (hex) it goes 0x12, 0x26, 0x27, and 0x27 is the answer expected.
    uint8_t x = 0;
    for (const char c : data)
        x ^= static_cast<uint8_t>(c);
    return x;
}

// The request's name in a failure cause, with the flash address where it has one.
QString mail_label(const uint8_t *payload, int len)
{
    struct Name {
        uint8_t prim;
        const char *name;
        // True when payload bytes 1 to 4 hold a flash address, which is then added to the label.
        bool addressed;
    };
    static const Name kNames[] = {
        {kReadSwVersionReq, "READ_SW_VERSION_REQ", false},
        {kWriteConfigReq, "WRITE_CONFIG_REQ", false},
        {kProgFlashReq, "PROG_FLASH_REQ", true},
        {kCalcCrc32Req, "CALC_CRC32_REQ", true},
        {kFlashEraseReq, "FLASH_ERASE_REQ", true},
        {kReadProprietaryDataReq, "READ_PROPRIETARY_DATA_REQ", false},
    };
    for (const Name &n : kNames) {
        if (n.prim != payload[0])
            continue;
        QString label = QString::fromLatin1(n.name);
        if (n.addressed && len >= 5) {
            // Reads back what put_u32 wrote. The top byte is widened to uint32_t before the shift,
            // since a value of 0x80 or more shifted by 24 would not fit a signed int.
            const uint32_t addr =
                payload[1] | payload[2] << 8 | payload[3] << 16 | uint32_t(payload[4]) << 24;
            label += QStringLiteral(" at 0x%1").arg(addr, 8, 16, QLatin1Char('0'));
        }
        return label;
    }
    return QStringLiteral("primitive 0x%1").arg(payload[0], 2, 16, QLatin1Char('0'));
}

QString region_name(const ZekRegion &r)
{
    // The end address is exclusive: verify_firmware_flash takes end - start as the length. A
    // region from 0x1000 to 0x3000 reads "0x00001000..0x00003000" and covers 0x2000 bytes.
    return QStringLiteral("0x%1..0x%2")
        .arg(r.start, 8, 16, QLatin1Char('0'))
        .arg(r.end, 8, 16, QLatin1Char('0'));
}

bool read_whole(const QString &path, QByteArray &out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    out = f.readAll();
    return true;
}

} // namespace

// Runs the steps table in order and stops at the first step that returns false. Whatever the
// outcome, once the session is open the way out is the same: traffic dump back on, end command to
// the MCU, session closed. Returns 0 when the whole table succeeded, otherwise -1.
int UpgradeDev::DeviceUpgradeZekFirmware()
{
    if (!open_session()) {
        LOG_TRACE() << "Can not open Com:" << port_name;
        return -1;
    }
    struct Step {
        std::function<bool()> run;
        bool dump; // the traffic dump during the step: off while 2 KiB mails go back and forth
        int progress;
        const char *failure;
    };
    // The order is fixed by what each step leaves behind: the boot ROM accepts the preloader, the
    // preloader takes the new rate and the flash loader, and the flash loader answers the mails.
    // Erasing also fills zek_regions, which verification reads after programming.
    const Step steps[] = {
        {[this] { return enter_bootmode(); }, true, kProgressBootMode, "enter_bootmode failed"},
        {[this] { return download_preloader(); }, true, kProgressPreloader, "download_preloader failed"},
        {[this] { return change_baudrate(kZekLoaderBaud); }, true, kProgressBaudrate,
         "change_baudrate failed"},
        {[this] { return download_flashloader(); }, true, kProgressFlashLoader,
         "download_flashloader failed"},
        {[this] { return check_flash_loader(); }, true, kProgressLoaderChecked, "check_flash_loader failed"},
        {[this] { return upgrade_zek_erase_sectors(); }, false, kProgressErased,
         "upgrade_zek_erase_sectors failed"},
        {[this] { return program_firmware(1); }, false, kProgressProgrammed, "program_firmware failed"},
        {[this] { return verify_firmware_flash(); }, true, kProgressVerified, "verify_firmware_flash failed"},
    };
    bool ok = true;
    bool dump = true;
    for (const Step &step : steps) {
        // Switches the dump only on a change: off before the erase, still off while programming,
        // on again for the verification.
        if (step.dump != dump) {
            dump = step.dump;
            Communication::get_instance()->set_print(dump, session);
        }
        if (!step.run()) {
            LOG_TRACE() << step.failure;
            ok = false;
            break;
        }
        emit signal_upg_progress(step.progress);
    }
    // Needed when the erase or program step failed, because the loop was then left with the dump
    // off.
    Communication::get_instance()->set_print(true, session);

    // The MCU leaves the radio module's boot mode; the line still runs at the last rate set.
    const char end[2] = {static_cast<char>(kTargetMcu), 0x00};
    // The result is not used, since the steps have already decided the outcome. If this exchange
    // notes a cause after a good run, work() clears it.
    mxp_exchange(kCmdUpgEnd, end, sizeof end, kUpgEndTimeoutMs);
    close_session();
    return ok ? 0 : -1;
}

bool UpgradeDev::enter_bootmode()
{
    const char target = static_cast<char>(kTargetZek);
    // This request still goes to the MCU as an MXP exchange at the session's current rate. Only
    // after its answer may the port drop to the boot ROM's rate; changing it earlier would garble
    // the exchange.
    if (mxp_exchange(kCmdUpgEnter, &target, 1, kUpgEnterTimeoutMs) != 0)
        return false;
    // A return of 0 means failure here, unlike mxp_exchange, where 0 is success.
    if (Communication::get_instance()->set_baudrate(kZekBootBaud, session) == 0) {
        LOG_TRACE() << "com_uart_setBaudrate failed";
        cause.note(FailureCause::kPortFailed, {port_name});
        return false;
    }
    return wait_processing_events(kBootEntryPauseMs);
}

// Handshake with the boot ROM: header out, 0x06 back, image out, its XOR back, 0x06 out. Each
// write waits for the answer before it, and the closing pause comes before change_baudrate
// addresses the preloader.
bool UpgradeDev::download_preloader()
{
    const QString path = package_file(&UpgVerManage::get_internal_upg_zek_preloader_file);
    QByteArray image;
    // The limit of 0xFFFF keeps the size within the two length bytes of the header; a larger image
    // would be announced with a truncated length.
    if (path.isEmpty() || !read_package_file(path, kMaxImageBytes, image))
        return false;
    const uint8_t check = xor_check(image);
    LOG_TRACE() << "PreloaderFile size = " << image.size();
    // Length low byte first: an image of 0x1234 bytes is announced as 01 34 12.
    const uint8_t head[3] = {kSoh, static_cast<uint8_t>(image.size()),
                             static_cast<uint8_t>(image.size() >> 8)};
    // No 0x06 for the header: the boot ROM is not listening, the module stayed where it was.
    zek_step = QString();
    if (!write_zek_raw(head, sizeof head))
        return false;
    // With zek_step empty, wait_zek_byte notes nothing when its passes run out, so the boot mode
    // cause is noted here instead.
    if (!wait_zek_byte(kAck)) {
        cause.note(FailureCause::kBootMode);
        return false;
    }
    LOG_TRACE() << "PreloaderFile data size = " << image.size();
    zek_step = QStringLiteral("the preloader download");
    if (!write_zek_raw(reinterpret_cast<const uint8_t *>(image.constData()), image.size()) ||
        !wait_zek_byte(check))
        return false;
    if (!write_zek_raw(&kAck, 1))
        return false;
    return wait_processing_events(kPreloaderStartPauseMs);
}

// Agrees on the new rate in two halves. At the old rate 0x01 must bring 0x02, and then the code is
// sent; at the new rate 0x03 must bring 0x04, which shows that both ends can hear each other
// again.
bool UpgradeDev::change_baudrate(int rate)
{
    zek_step = QStringLiteral("the baud rate change");
    if (!write_zek_raw(&kSoh, 1) || !wait_zek_byte(kStx))
        return false;
    const int code = baud_code(rate);
    if (code < 0)
        return false;
    // The code is sent three times in a row: for 230400 the bytes are 09 09 09.
    const uint8_t codes[3] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code),
                              static_cast<uint8_t>(code)};
    if (!write_zek_raw(codes, sizeof codes))
        return false;
    // The codes belong to the old rate, so the port is switched only after this pause. Switching
    // straight after the write could change the rate under bytes still being sent.
    if (!wait_processing_events(kBaudCodePauseMs))
        return false;
    if (Communication::get_instance()->set_baudrate(rate, session) == 0) {
        cause.note(FailureCause::kPortFailed, {port_name});
        return false;
    }
    if (!wait_processing_events(kBaudSettlePauseMs))
        return false;
    return write_zek_raw(&kPreSync2, 1) && wait_zek_byte(kPreSync2Ack);
}

// Runs at the rate change_baudrate set. Unlike the preloader download there is no answer to the
// header: length and image go out back to back, and the XOR of the image is the only reply
// awaited.
bool UpgradeDev::download_flashloader()
{
    const QString path = package_file(&UpgVerManage::get_internal_upg_zek_flashloader_file);
    QByteArray image;
    if (path.isEmpty() || !QFile::exists(path)) {
        LOG_TRACE() << "flash loader file not exists!";
        return false;
    }
    if (!read_package_file(path, kMaxImageBytes, image))
        return false;
    zek_step = QStringLiteral("the flash loader download");
    // The preloader takes the length high byte first, unlike the boot ROM.
    const uint8_t head[2] = {static_cast<uint8_t>(image.size() >> 8), static_cast<uint8_t>(image.size())};
    // The && chain keeps the order and ends at the first failed write. A length of 0x1234 goes out
    // as 12 34.
    return write_zek_raw(head, sizeof head) &&
           write_zek_raw(reinterpret_cast<const uint8_t *>(image.constData()), image.size()) &&
           wait_zek_byte(xor_check(image));
}

// First mail traffic with the flash loader. It checks that each of the three requests gets its
// matching confirmation; the contents of those confirmations are not examined.
bool UpgradeDev::check_flash_loader()
{
    ZekMail cfm;
    const uint8_t version[] = {kReadSwVersionReq};
    if (!zek_transact(version, sizeof version, cfm)) {
        LOG_TRACE() << "wait_zek_cfm err";
        return false;
    }
    // Layout of the 14 bytes: primitive at 0, the two zero words at 1 to 8, the address at 9 to 12
    // and the config byte at 13. The initializer zeroes everything after the primitive.
    uint8_t config[14] = {kWriteConfigReq}; // FirstProgWord 0, SecondProgWord 0, then OffsetAddr, Config
    put_u32(config + 9, kQspiOffsetAddr);
    config[13] = kQspiConfig;
    const uint8_t proprietary[] = {kReadProprietaryDataReq, 0x00}; // RequestID 0
    return zek_transact(config, sizeof config, cfm) && zek_transact(proprietary, sizeof proprietary, cfm);
}

// Erases each region in steps of 4096 bytes, one mail per sector, and stops at the first sector
// that is not confirmed.
bool UpgradeDev::upgrade_zek_erase_sectors()
{
    // Mode 0 only parses the image and fills zek_regions. It has to come first, as the loop below
    // takes its addresses from that table.
    if (!program_firmware(0))
        return false;
    for (int i = 0; i < zek_regions.count; ++i) {
        const ZekRegion &r = zek_regions.region[i];
        // For 0x1000..0x3800 the length is 0x2800, so done takes 0, 4096 and 8192 and the mails
        // name 0x1000, 0x2000 and 0x3000. The 64-bit counter cannot wrap for a region near the top
        // of the address space. The test r.end > r.start skips an empty or reversed region, whose
        // difference would otherwise become a huge unsigned number.
        for (uint64_t done = 0; done < static_cast<uint64_t>(r.end) - r.start && r.end > r.start;
             done += kSectorBytes) {
            uint8_t erase[7] = {kFlashEraseReq};
            put_u32(erase + 1, r.start + static_cast<uint32_t>(done));
            erase[5] = static_cast<uint8_t>(kSectorEraseCommand);
            erase[6] = static_cast<uint8_t>(kSectorEraseCommand >> 8);
            ZekMail cfm;
            if (!zek_transact(erase, sizeof erase, cfm))
                return false;
            // A status of 1 means the sector was erased. Any other value, or a confirmation too
            // short to hold the status, ends the upgrade as refused.
            if (cfm.len <= kEraseStatusAt || cfm.payload[kEraseStatusAt] != 1) {
                cause.note(FailureCause::kRadioRefused, {mail_label(erase, sizeof erase)});
                return false;
            }
        }
    }
    return true;
}

// Makes one pass over the image file. Mode 0 prepares the region table for the erase; mode 1
// parses the file again and also sends the program mails through pass.program. The file is read
// anew each time, so it must stay unchanged between the two passes.
bool UpgradeDev::program_firmware(int mode)
{
    // Each pass starts its CRC afresh; otherwise the second pass would carry on from the value the
    // first one left.
    zek_regions.running_crc = checksum::kCrc32Init;
    const QString path = package_file(&UpgVerManage::get_internal_upg_zek_file);
    if (path.isEmpty() || !QFile::exists(path)) {
        LOG_TRACE() << "spihex file not exists!";
        return false;
    }
    QByteArray file;
    // No practical size limit, unlike the two boot images: this file is parsed here and its length
    // is not announced in 16 bits.
    if (!read_package_file(path, std::numeric_limits<qint64>::max(), file)) {
        LOG_TRACE() << "SpihexFile.readLine err";
        return false;
    }
    const int base = mode == 0 ? kProgressLoaderChecked : kProgressErased;
    const int span = mode == 0 ? kProgressEraseSpan : kProgressProgramSpan;
    // The 1.0 keeps the progress division defined for an empty file.
    const double size = file.isEmpty() ? 1.0 : static_cast<double>(file.size());
    SpihexPass pass;
    pass.mode = mode;
    // One report per value: the same value for every line of a 2 MiB file would only queue
    // thousands of events for the card.
    int shown = -1;
    // The callback holds `shown` by reference, so `pass` must not be kept beyond this call.
    pass.progress = [this, base, span, size, &shown](qint64 position) {
        // Halfway through the file this gives 65 + 10 * 0.5 = 70 in mode 0 and 75 + 20 * 0.5 = 85
        // in mode 1.
        const int value = static_cast<int>(base + span * (static_cast<double>(position) / size));
        if (value != shown) {
            shown = value;
            emit signal_upg_progress(value);
        }
    };
    // The payload arrives as a complete request, primitive included, and is framed as it stands.
    // Returning false makes the pass fail, with the cause already noted here or in zek_transact.
    pass.program = [this](const uint8_t *payload, int len) {
        ZekMail cfm;
        if (!zek_transact(payload, len, cfm))
            return false;
        if (cfm.len <= kProgFlashStatusAt || cfm.payload[kProgFlashStatusAt] != 1) {
            cause.note(FailureCause::kRadioRefused, {mail_label(payload, len)});
            return false;
        }
        return true;
    };
    switch (spihex_build_regions(file, pass, zek_regions)) {
    case SpihexResult::Ok:
        return true;
    case SpihexResult::NoEndRecord:
        LOG_TRACE() << "SpihexFile.readLine err";
        cause.note(FailureCause::kPackageFileUnusable, {path, "no end-of-file record"});
        return false;
    case SpihexResult::BadLine:
        LOG_TRACE() << "spihex_data_parse err";
        cause.note(FailureCause::kPackageFileUnusable, {path, "a record is malformed"});
        return false;
    case SpihexResult::TooManyRegions:
        cause.note(FailureCause::kPackageFileUnusable, {path, "too many flash regions"});
        return false;
    case SpihexResult::RecordCrossesChunk:
        cause.note(FailureCause::kPackageFileUnusable, {path, "a record crosses a program chunk"});
        return false;
    default:
        return false; // ChunkFailed: the mail's own failure is the cause
    }
}

// Has the module compute a CRC over each region in its flash and compares it with the one
// collected in zek_regions while parsing the image. It therefore depends on program_firmware
// having run before it in the same upgrade.
bool UpgradeDev::verify_firmware_flash()
{
    for (int i = 0; i < zek_regions.count; ++i) {
        const ZekRegion &r = zek_regions.region[i];
        uint8_t req[9] = {kCalcCrc32Req};
        put_u32(req + 1, r.start);
        // The second word is a length, not an end address.
        put_u32(req + 5, r.end - r.start);
        ZekMail cfm;
        if (!zek_transact(req, sizeof req, cfm))
            return false;
        // The CRC occupies payload bytes 9 to 12, so at least 13 bytes are required.
        if (cfm.len < kCrcValueAt + 4) {
            cause.note(FailureCause::kRadioRefused, {mail_label(req, sizeof req)});
            return false;
        }
        uint32_t crc = 0;
        // Goes from the highest byte down because the value arrives least significant byte first:
        // 78 56 34 12 becomes 0x12, 0x1234, 0x123456 and finally 0x12345678.
        for (int b = 3; b >= 0; --b)
            crc = crc << 8 | cfm.payload[kCrcValueAt + b];
        if (crc != r.crc) {
            LOG_PLAIN("region 0x%08X..0x%08X: CRC 0x%08X on the module, 0x%08X expected", r.start, r.end, crc,
                      r.crc);
            cause.note(FailureCause::kCrcMismatch, {region_name(r)});
            return false;
        }
    }
    return true;
}

// Completes the frame in place and writes it. The CRC covers the payload only, not the start byte
// or the length, and is appended low byte first. With a length of 7 the payload is at 3 to 9, the
// CRC at 10 and 11, and 12 bytes are sent.
bool UpgradeDev::send_zek_mail(uint8_t *mail)
{
    const int len = mail[1] | mail[2] << 8;
    // Checked before the CRC is stored, since the length decides where in the caller's buffer
    // those two bytes land.
    if (len < 1 || len > kMailMaxPayload)
        return false;
    const uint16_t crc = checksum::crc16_xmodem(mail + 3, static_cast<size_t>(len));
    mail[3 + len] = static_cast<uint8_t>(crc);
    mail[4 + len] = static_cast<uint8_t>(crc >> 8);
    return write_zek_raw(mail, len + kMailOverhead);
}

// Waits for the first complete mail and succeeds only if its primitive is `prim`. A complete mail
// with another primitive, or an empty one, ends the wait as a refusal; it is not skipped in favour
// of a later mail.
bool UpgradeDev::wait_zek_cfm(uint8_t prim, int passes, ZekMail &mail)
{
    // A confirmation may reach the FIFO in several records: unpack from the bytes of every
    // record of this wait, not from each record alone.
    QByteArray pending;
    bool other = false;
    const ZekPoll got = poll_zek(passes, kMailRecordBytes, [&](const char *data, int len) {
        pending.append(data, len);
        while (true) {
            int used = 0;
            const ZekUnpack r = zek_unpack(reinterpret_cast<const uint8_t *>(pending.constData()),
                                           pending.size(), mail, used);
            // Consumed bytes go at once, whatever the result. After Incomplete the remainder stays
            // for the next record; after a result that is neither Incomplete nor Complete the loop
            // tries again on what is left, which relies on `used` having advanced.
            pending.remove(0, used);
            if (r == ZekUnpack::Incomplete)
                return false;
            if (r == ZekUnpack::Complete) {
                other = mail.len == 0 || mail.payload[0] != prim;
                return true;
            }
        }
    });
    if (got == ZekPoll::Found && other) {
        LOG_TRACE() << "wait_zek_cfm unpack err";
        cause.note(FailureCause::kRadioRefused, {zek_step});
        return false;
    }
    // Only running out of passes is noted as no answer. For Failed there is nothing to add:
    // poll_zek has noted a port failure itself, and a stop is not a failure of the module.
    if (got == ZekPoll::PassesUsed) {
        LOG_TRACE() << "wait_zek_cfm : TimeOut";
        cause.note(FailureCause::kRadioNoAnswer, {zek_step});
    }
    return got == ZekPoll::Found;
}

// Shared wait loop of the byte and mail waits. `take` sees the payload of each message report with
// cmd 0 and returns true to end the wait; other messages are passed over. PassesUsed leaves the
// cause to the caller, which knows what it was waiting for.
UpgradeDev::ZekPoll UpgradeDev::poll_zek(int passes, int record_bytes,
                                         const std::function<bool(const char *, int)> &take)
{
    int pass = 0;
    ReportPoll poll;
    // A record too large for this wait is dropped by the FIFO.
    poll.read = [this](char *buf, int size) {
        return Communication::get_instance()->read(buf, size, 0, session);
    };
    poll.record_size = record_bytes;
    poll.idle_sleep_ms = kPollSleepMs;
    // Post-increment: with passes = 3 the first three calls return false and the fourth reports
    // the end.
    poll.expired = [&pass, passes] { return pass++ >= passes; };
    poll.stop = stop_flag();
    ZekPoll got = ZekPoll::PassesUsed;
    const PollEnd end = poll_session_reports(poll, [&](const SessionReport &report, const char *) {
        if (report.kind == kReportError || report.kind == kReportTimeout) {
            cause.note(FailureCause::kPortFailed, {port_name});
            got = ZekPoll::Failed;
            return true;
        }
        if (report.kind == kReportMessage && report.cmd == 0 && take(report.payload, report.len)) {
            got = ZekPoll::Found;
            return true;
        }
        return false;
    });
    // A stop comes back as Failed, not PassesUsed, so that callers do not record a missing answer
    // for a run that was told to end.
    return end == PollEnd::Stopped ? ZekPoll::Failed : got;
}

bool UpgradeDev::wait_zek_byte(uint8_t byte)
{
    // The byte may be anywhere in a record: bytes before it are ignored, and the rest of that
    // record is not kept for the next wait.
    const ZekPoll got = poll_zek(kBootWaitPasses, kBootRecordBytes, [byte](const char *data, int len) {
        return std::find(data, data + len, static_cast<char>(byte)) != data + len;
    });
    if (got == ZekPoll::PassesUsed && !zek_step.isEmpty())
        cause.note(FailureCause::kRadioNoAnswer, {zek_step});
    return got == ZekPoll::Found;
}

bool UpgradeDev::read_package_file(const QString &path, qint64 max_bytes, QByteArray &image)
{
    // A link to a device would be read for ever: only a regular file of a bounded size.
    const QString refused = UpgVerManage::check_image(path, max_bytes);
    // The check comes before the read, so a refused file is never opened here and the reason given
    // by check_image becomes the cause.
    if (!refused.isEmpty()) {
        cause.note(FailureCause::kPackageFileUnusable, {path, refused});
        return false;
    }
    if (!read_whole(path, image)) {
        cause.note(FailureCause::kPackageFileUnusable, {path, QStringLiteral("it cannot be read")});
        return false;
    }
    return true;
}

bool UpgradeDev::write_zek_raw(const uint8_t *data, int len)
{
    int done = 0;
    // A write may accept only part of the data, so the loop resumes at data + done. Zero counts as
    // a failure as well; without that the loop would spin on a port that takes nothing.
    while (done < len) {
        const int n =
            Communication::write(reinterpret_cast<const char *>(data) + done, len - done, session, 0);
        if (n <= 0) {
            cause.note(FailureCause::kPortFailed, {port_name});
            return false;
        }
        done += n;
    }
    return true;
}

// One request and its confirmation. The payload is framed as start byte, length low byte first,
// payload and CRC: a 7-byte erase request begins 46 07 00 15 and must be confirmed by primitive
// 0x16. On success `cfm` holds the confirmation, whose status is left to the caller.
bool UpgradeDev::zek_transact(const uint8_t *payload, int len, ZekMail &cfm)
{
    // Also protects the fixed buffer below, which has room for exactly the largest payload plus
    // its overhead.
    if (len < 1 || len > kMailMaxPayload)
        return false;
    // Set before sending, so that a refusal or a missing answer names this request and not the
    // previous one.
    zek_step = mail_label(payload, len);
    uint8_t mail[kMailMaxPayload + kMailOverhead];
    mail[0] = kMailStart;
    mail[1] = static_cast<uint8_t>(len);
    mail[2] = static_cast<uint8_t>(len >> 8);
    std::copy(payload, payload + len, mail + 3);
    // Request n is confirmed by primitive n + 1.
    return send_zek_mail(mail) && wait_zek_cfm(static_cast<uint8_t>(payload[0] + 1), kCfmWaitPasses, cfm);
}
