#!/bin/sh
# Rebuilds the configuration files the loader tests read. Each file is a
# small, whole configuration; the tests name what each one shows.
set -eu
cd "$(dirname "$0")"

# Every section set, with values away from the defaults.
cat > all_sections.cfg <<'CFG'
; a station with every section filled in
[Auth]
Callsign = R2XYZ
OperatorName = Ivan
EMailAddress = ivan@example.org
City = Moscow
CityPart = North
Country = Russia
Password = s3cret
DynamicPassword = dyn
Description = Test gateway
BandChannel = 145.500FM #01
CharsetName = cp1251
ClientType = gw

[Audio]
ThreadPriority = 3
InDevice =   USB Audio\s
InSampleRate = 48000
InQuality = m
InFactor = 3
InGainK = 1.5
InMaxTime = 9000
InPreCapturedTime = 300
InCaptureAfterApproval = yes
InAGCEnabled = 1
InAGCLevel = 80
InAGCMaxGain = 12.5
InAGCMode = 3
InAGCTimeConst = 100
InAGCThreshold = 40
InHpfEnabled = on
InHpfEngine = true
InHpfOrder = 20
InHpfGain = 0.5
InDtmfEnabled = 1
InDtmfSilenceThreshold = 900
InDtmfQualityThreshold = 30
InDtmfFactor = 2
OutDevice =   USB Audio\s
OutSampleRate = 22050
OutQuality = LOW
OutFactor = 4
OutGainK = 0.75
OutAGCEnabled = no
OutAGCLevel = 70
OutAGCMaxGain = 6
OutAGCMode = 1
OutAGCTimeConst = 60
OutAGCThreshold = 30.5
OutHpfEnabled = 1
OutHpfEngine = 0
OutHpfOrder = 10
OutBufferLimitTime = 800
OutDelayLatency = no
OutDelayConst = 5000
AudioDeadScript = dead.sh
AudioDeadTimeout = 7
AudioDeadInterval = 60
AudioNotFoundScript = notfound.sh
AudioNotFoundGuardTime = 500
GsmPassMode = 0
ReinitAudioEngine = 1

[Radio]
PTT = COM:/dev/ttyUSB0:RTS:NORMAL
COS = COM:/dev/ttyUSB0:CTS:INVERTED
LIGHT = CM108:/dev/hidraw0:3:NORMAL
STATIC = COM:/dev/ttyS1:DTR:NORMAL;COM:/dev/ttyS1:RTS:NORMAL
CONNECT = FILE:/tmp/connected:0:NORMAL
PttEnabled = no
CosEnabled = no
ResetCosDetectorOnTxReject = yes
ResetCosDetectorOnTxRejectDelay = 700
CTCSSWakeTime = 5000
CarrierCatchTime = 100
CarrierLostTime = 200
CourtesyDelay = 300
SquelchSettlingTime = 0
DtmfCommands = *1=CONNECT;*2=DISCONNECT
DtmfTimeout = 0
DtmfCommandReconnectInterval = 100
SkipShortTime = 60
IdNoSoundListFileName = nosound.txt

[Internet]
ProxyType = s5
ProxyAddress = ::ffff:10.0.0.1
ProxyPort = 1080
ProxyCharsetName = koi8-r
RxDelay = 500
TxDelay = 100
ConnectTimeout = 50
PreferIPV4 = no
ProxyConnectTimeout = 0
ProxyUsername = proxyuser
ProxyPassword = proxypass
ActivityTimeout = 2

[Server]
ServerAddress = 2001:DB8::0001
ServerPort = 10010
Network = TestNet
TxStartGap = 3000
RxAlignEnabled = yes
RxAlignTime = 100
RxTxHookScript = rxtx.sh
ServerReconnectCount = 20
ServerReconnectInterval = 1000
PretendAsVersion = 2015001
VisibleStatus = na
MainServerUseProxy = no
BackupServerUseProxy = yes
BackupServerMode = F
ForcedBackupServerAddress = backup.example.org
ForcedBackupServerPort = 10011
ForcedBackupServerNetwork = BackupNet
ForcedBackupServerUseProxy = 1
ProtoListFormat = cntr
ProtoSpeakerInfo = no
ProtoShortFrames = yes
ProtoExtender1 = no
CheckServerInterval = 30
InvalidStaticPasswordScript = badpass.sh
InvalidStaticPasswordGuardTime = 500
Zadrot = yes
SessionMaxTime = 1h30m

[Manager]
ManagerAddress = manager.example.org
ManagerPort = 10026
DynamicPasswordMode = soft
Interval = 2500
Latency = 70000

[Message]
PrivateAutoResponse = Away from the radio
MessageHookScript = msg.sh
LoopProtection = no
LoopProtectionTime = 2m
LoopDetectionTime = 500
LoopDetectionCount = 1

[System]
CharsetName = utf-8
WriteDir = data
TempDir = /var/tmp/tressel/
LogFile = logs/tressel.log
PidFile = run/tressel.pid
LogKeepalive = yes
LogSilentBlocks = yes
LogGotEmptyBuffer = yes
LogControlSound = no
LogExternalSound = no
LogClientList = full
LogClientListDelimiter = \X007C
LogRxDelimiter = ,
LogRxLong = no
LogCarrier = no
LogSkippedAudio = yes
LogRx = no
LogRxWaitsPlayStop = yes
LogTx = no
LogTxWaitsDataEnded = yes
LogTxDataEnded = yes
LogTiming = yes
LogBackupServerMode = no
LogCheckServer = no
LogRecorder = no
LogDtmfTones = no
LogDtmfCommands = no
LogAudioErrors = no
AudioFilesConvert = no
BackupServersFileName = backups.dat
DynamicPasswordFileName = dynpass.dat
LogPtt = yes
LogExec = no
LogReopenLog = no
GuardTimeFileName = guard.dat
LogCache = yes
LogListener = no
LogChannelCommands = yes
LogReconnectPause = no
LogReinitAudioEngine = yes
LogAudioStreamStartStop = yes

[Sounds]
SoundsDir = sounds
SoundCourtesy = beep.wav
EnableCourtesy = yes
EnableCourtesyEmptyNet = yes
SoundRoger = roger.wav
EnableRoger = no
SoundConnect = connect.wav
EnableConnect = yes
ConnectSoundCfgEnabled = yes
ConnectSoundCfgFileName =
ConnectSoundSupremacy = no
ConnectSoundExtEnabled = yes
ConnectSoundExtScript = cs.sh
ConnectSoundExtDir = cs
RogerSoundCfgEnabled = yes
RogerSoundCfgFileName = roger.cfg

[Hours]
Dir = hours
Enabled = yes
Correction = -2
Interval = 30
GuardTime = 90
Debug = yes
ExtEnabled = yes
ExtScript = hours.sh
ExtDir = hx
ExtTempDir = htmp
ExtKeepEnabled = yes
ExtKeepTime = 15
TimeRange = 22:00 - 06:00

[Informer]
Enabled = yes
Interval = 10
Dir = info
Mode = r
SilenceEnabled = 0
SilenceInterval = 9000
SilenceTime = 50
ExtEnabled = 1
ExtScript = inf.sh
ExtDir = ix
ExtTempDir = itmp
TimeRange = 8-20

[Recorder]
Enabled = yes
Dir = rec
Direction = s
FileNameFormat = short
SubdirMode = ymd
Script = rec.sh
MaxRecordTime = 30

[Command]
CommandEnabled = yes
CommandPort = 11022
CommandIPVersion = 6
CommandPreferIPv4 = no
CommandLogLevel = -4
CommandTimeout1 = 9
CommandTimeout2 = -1
AmplitudeEnabled = yes
AmplitudePort = 11020
CFG

# Nothing at all: every key takes its default.
: > empty.cfg

# Values of the wrong form: each takes its default and gives one warning.
cat > bad_values.cfg <<'CFG'
[Auth]
CharsetName = UTF-8
Password = pw-secret
ClientType = robot
[Audio]
InSampleRate = 44k
InGainK = 1,5
InHpfEnabled = maybe
[Radio]
CTCSSWakeTime = -1
[Internet]
RxDelay = 4O
ProxyPassword = p@ss
ProxyCharsetName = NO-SUCH-CHARSET-X
[Server]
ServerPort = 80a
ServerReconnectInterval = -1
VisibleStatus = hidden
SessionMaxTime = 1x
[Message]
LoopProtectionTime = soon
[System]
CharsetName = UTF-8
LogClientList = sometimes
[Hours]
TimeRange = 08h00-20h00
GuardTime = two
[Informer]
Enabled = perhaps
[Recorder]
SubdirMode = Y.M.D
[Command]
CommandPort = 99999
CFG

# Files that cannot be loaded.
printf '[Auth]\nCharsetName = UTF-8\n\n[Audio]\nInDevice = USB\001Audio\n' > bad_byte_line5.cfg
printf '[Auth]\nCallsign = R2XYZ\nCharsetName =\nClientType = PC\n' > empty_auth_charset.cfg
printf '[Auth]\nCharsetName = UTF-8\n[System]\nCharsetName = NO-SUCH-CHARSET\n' > unknown_system_charset.cfg
