<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>MainWindow</name>
    <message>
        <source>请连接设备</source>
        <translation>Please connect the device</translation>
    </message>
    <message>
        <source>点击屏幕扫描</source>
        <translation>Please click to start scanning</translation>
    </message>
    <message>
        <source>正在退出</source>
        <translation>Exiting</translation>
    </message>
    <message>
        <source>无权限打开串口 %1：请将用户加入 %2 组，或安装 udev 规则 %3</source>
        <translation>No access to %1: join group %2 or install the udev rule %3</translation>
    </message>
    <message>
        <source>无权限打开串口 %1：请安装 udev 规则 %2</source>
        <translation>No access to %1: install the udev rule %2</translation>
    </message>
    <message>
        <source>串口 %1 正被进程 %2（%3）使用</source>
        <translation>%1 is in use by process %2 (%3)</translation>
    </message>
    <message>
        <source>串口 %1 正被另一个程序使用</source>
        <translation>%1 is in use by another program</translation>
    </message>
</context>
<context>
    <name>DevCardDialog</name>
    <message>
        <source>主耳机</source>
        <translation>Master Headset</translation>
    </message>
    <message>
        <source>从耳机</source>
        <translation>Slave Headset</translation>
    </message>
    <message>
        <source>是</source>
        <translation>YES</translation>
    </message>
    <message>
        <source>否</source>
        <translation>NO</translation>
    </message>
    <message>
        <source>是否需要升级？</source>
        <translation>Does it need to be upgraded?</translation>
    </message>
    <message>
        <source>升级失败！是否重新升级？</source>
        <translation>Upgrade failed! whether to upgrade again?</translation>
    </message>
    <message>
        <source>设备类型未知，请选择！</source>
        <translation>Unknown device type, please select:</translation>
    </message>
    <message>
        <source>配置耳机?</source>
        <translation>Configure the headset</translation>
    </message>
    <message>
        <source>失败！</source>
        <translation>Fail!</translation>
    </message>
    <message>
        <source>固件版本：</source>
        <translation>Firmware version:</translation>
    </message>
    <message>
        <source>当前固件版本为</source>
        <translation>The current firmware version is </translation>
    </message>
    <message>
        <source>最新固件版本为</source>
        <translation>The latest firmware version is </translation>
    </message>
    <message>
        <source>升级固件版本为</source>
        <translation>Upgrade the firmware version to </translation>
    </message>
    <message>
        <source>将耳机设置为主耳机？</source>
        <translation>Set the device as the master headset?</translation>
    </message>
    <message>
        <source>将耳机设置为从耳机？</source>
        <translation>Set the device as the slave headset?</translation>
    </message>
    <message>
        <source>已断开连接</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>端口 %1 已断开连接。关闭此卡片，重新插入耳机后点击主界面扫描。</source>
        <translation>Port %1 is disconnected. Close this card, plug the headset in again and click the main window to scan.</translation>
    </message>
    <message>
        <source>端口：%1
设备类型：%2
MCU 固件版本：%3
硬件版本：%4
无线模块固件版本：%5</source>
        <translation>Port: %1
Device type: %2
MCU firmware: %3
Hardware version: %4
Radio module firmware: %5</translation>
    </message>
    <message>
        <source>升级过程中请勿拔出耳机，也不要关闭此卡片</source>
        <translation>Do not unplug the headset or close this card while it upgrades</translation>
    </message>
    <message>
        <source>将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3</source>
        <translation>Will write: country code entry %1, country code %2, radio defaults flag %3</translation>
    </message>
    <message>
        <source>未选择国家码条目（Config/CountryCodeChose 为空）：将写入国家码 0x00，无线默认值标志 %1</source>
        <translation>No country code entry chosen (Config/CountryCodeChose is empty): country code 0x00 will be written, radio defaults flag %1</translation>
    </message>
    <message>
        <source>国家码条目 %1 不存在（缺少 CountryCode/%1）：将写入国家码 0x00，无线默认值标志 %2</source>
        <translation>Country code entry %1 does not exist (no CountryCode/%1): country code 0x00 will be written, radio defaults flag %2</translation>
    </message>
    <message>
        <source>服务记录未写入：%1</source>
        <translation>The service record was not written: %1</translation>
    </message>
    <message>
        <source>日志未写入：%1</source>
        <translation>The log was not written: %1</translation>
    </message>
</context>
<context>
    <name>SettingsFileDialog</name>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Quit</translation>
    </message>
</context>
<context>
    <name>FailureCause</name>
    <message>
        <source>升级包文件夹缺失：%1（硬件版本“%2”）</source>
        <translation>Package folder missing: %1 (hardware version "%2")</translation>
    </message>
    <message>
        <source>升级包文件缺失：%1（硬件版本“%2”）</source>
        <translation>Package file missing: %1 (hardware version "%2")</translation>
    </message>
    <message>
        <source>升级包文件不可用：%1（%2）</source>
        <translation>Package file unusable: %1 (%2)</translation>
    </message>
    <message>
        <source>无法打开串口 %1：%2</source>
        <translation>Cannot open port %1: %2</translation>
    </message>
    <message>
        <source>串口 %1 出错（耳机被拔出？）</source>
        <translation>Port %1 failed (headset unplugged?)</translation>
    </message>
    <message>
        <source>设备未应答命令 %1</source>
        <translation>The device did not answer command %1</translation>
    </message>
    <message>
        <source>设备拒绝了命令 %1（状态 %2）</source>
        <translation>The device refused command %1 (status %2)</translation>
    </message>
    <message>
        <source>无线模块未进入启动模式</source>
        <translation>The radio module did not enter its boot mode</translation>
    </message>
    <message>
        <source>无线模块未应答 %1</source>
        <translation>The radio module did not answer %1</translation>
    </message>
    <message>
        <source>无线模块拒绝了 %1</source>
        <translation>The radio module refused %1</translation>
    </message>
    <message>
        <source>区域 %1 的 CRC 校验不一致</source>
        <translation>CRC mismatch in region %1</translation>
    </message>
</context>
</TS>
