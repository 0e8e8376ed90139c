<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>请连接设备</source>
        <translation>请连接设备</translation>
    </message>
    <message>
        <source>点击屏幕扫描</source>
        <translation>点击屏幕扫描</translation>
    </message>
    <message>
        <source>正在退出</source>
        <translation>正在退出</translation>
    </message>
    <message>
        <source>无权限打开串口 %1：请将用户加入 %2 组，或安装 udev 规则 %3</source>
        <translation>无权限打开串口 %1：请将用户加入 %2 组，或安装 udev 规则 %3</translation>
    </message>
    <message>
        <source>无权限打开串口 %1：请安装 udev 规则 %2</source>
        <translation>无权限打开串口 %1：请安装 udev 规则 %2</translation>
    </message>
    <message>
        <source>串口 %1 正被进程 %2（%3）使用</source>
        <translation>串口 %1 正被进程 %2（%3）使用</translation>
    </message>
    <message>
        <source>串口 %1 正被另一个程序使用</source>
        <translation>串口 %1 正被另一个程序使用</translation>
    </message>
</context>
<context>
    <name>DevCardDialog</name>
    <message>
        <source>主耳机</source>
        <translation>主耳机</translation>
    </message>
    <message>
        <source>从耳机</source>
        <translation>从耳机</translation>
    </message>
    <message>
        <source>是</source>
        <translation>是</translation>
    </message>
    <message>
        <source>否</source>
        <translation>否</translation>
    </message>
    <message>
        <source>是否需要升级？</source>
        <translation>是否需要升级？</translation>
    </message>
    <message>
        <source>升级失败！是否重新升级？</source>
        <translation>升级失败！是否重新升级？</translation>
    </message>
    <message>
        <source>设备类型未知，请选择！</source>
        <translation>设备类型未知，请选择！</translation>
    </message>
    <message>
        <source>配置耳机?</source>
        <translation>配置耳机?</translation>
    </message>
    <message>
        <source>失败！</source>
        <translation>失败！</translation>
    </message>
    <message>
        <source>固件版本：</source>
        <translation>固件版本：</translation>
    </message>
    <message>
        <source>当前固件版本为</source>
        <translation>当前固件版本为</translation>
    </message>
    <message>
        <source>最新固件版本为</source>
        <translation>最新固件版本为</translation>
    </message>
    <message>
        <source>升级固件版本为</source>
        <translation>升级固件版本为</translation>
    </message>
    <message>
        <source>将耳机设置为主耳机？</source>
        <translation>将耳机设置为主耳机？</translation>
    </message>
    <message>
        <source>将耳机设置为从耳机？</source>
        <translation>将耳机设置为从耳机？</translation>
    </message>
    <message>
        <source>已断开连接</source>
        <translation>已断开连接</translation>
    </message>
    <message>
        <source>端口 %1 已断开连接。关闭此卡片，重新插入耳机后点击主界面扫描。</source>
        <translation>端口 %1 已断开连接。关闭此卡片，重新插入耳机后点击主界面扫描。</translation>
    </message>
    <message>
        <source>端口：%1
设备类型：%2
MCU 固件版本：%3
硬件版本：%4
无线模块固件版本：%5</source>
        <translation>端口：%1
设备类型：%2
MCU 固件版本：%3
硬件版本：%4
无线模块固件版本：%5</translation>
    </message>
    <message>
        <source>升级过程中请勿拔出耳机，也不要关闭此卡片</source>
        <translation>升级过程中请勿拔出耳机，也不要关闭此卡片</translation>
    </message>
    <message>
        <source>将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3</source>
        <translation>将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3</translation>
    </message>
    <message>
        <source>未选择国家码条目（Config/CountryCodeChose 为空）：将写入国家码 0x00，无线默认值标志 %1</source>
        <translation>未选择国家码条目（Config/CountryCodeChose 为空）：将写入国家码 0x00，无线默认值标志 %1</translation>
    </message>
    <message>
        <source>国家码条目 %1 不存在（缺少 CountryCode/%1）：将写入国家码 0x00，无线默认值标志 %2</source>
        <translation>国家码条目 %1 不存在（缺少 CountryCode/%1）：将写入国家码 0x00，无线默认值标志 %2</translation>
    </message>
    <message>
        <source>服务记录未写入：%1</source>
        <translation>服务记录未写入：%1</translation>
    </message>
    <message>
        <source>日志未写入：%1</source>
        <translation>日志未写入：%1</translation>
    </message>
</context>
<context>
    <name>SettingsFileDialog</name>
    <message>
        <source>保存</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>FailureCause</name>
    <message>
        <source>升级包文件夹缺失：%1（硬件版本“%2”）</source>
        <translation>升级包文件夹缺失：%1（硬件版本“%2”）</translation>
    </message>
    <message>
        <source>升级包文件缺失：%1（硬件版本“%2”）</source>
        <translation>升级包文件缺失：%1（硬件版本“%2”）</translation>
    </message>
    <message>
        <source>升级包文件不可用：%1（%2）</source>
        <translation>升级包文件不可用：%1（%2）</translation>
    </message>
    <message>
        <source>无法打开串口 %1：%2</source>
        <translation>无法打开串口 %1：%2</translation>
    </message>
    <message>
        <source>串口 %1 出错（耳机被拔出？）</source>
        <translation>串口 %1 出错（耳机被拔出？）</translation>
    </message>
    <message>
        <source>设备未应答命令 %1</source>
        <translation>设备未应答命令 %1</translation>
    </message>
    <message>
        <source>设备拒绝了命令 %1（状态 %2）</source>
        <translation>设备拒绝了命令 %1（状态 %2）</translation>
    </message>
    <message>
        <source>无线模块未进入启动模式</source>
        <translation>无线模块未进入启动模式</translation>
    </message>
    <message>
        <source>无线模块未应答 %1</source>
        <translation>无线模块未应答 %1</translation>
    </message>
    <message>
        <source>无线模块拒绝了 %1</source>
        <translation>无线模块拒绝了 %1</translation>
    </message>
    <message>
        <source>区域 %1 的 CRC 校验不一致</source>
        <translation>区域 %1 的 CRC 校验不一致</translation>
    </message>
</context>
</TS>
