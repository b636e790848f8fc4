// Body offsets of the proxy messages, for the client and the stand-in proxy
// of its tests.
#ifndef KD_CORE_QMT_PROXY_CLIENT_INTERNAL_H
#define KD_CORE_QMT_PROXY_CLIENT_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/qmt_proxy_client.h instead"
#endif

namespace kd::qsp
{

// 1 create backup job
constexpr int kBackupDatabaseName = 513, kBackupDatabaseNameSize = 11;
constexpr int kBackupDatabaseId = 524, kBackupFlagB = 528, kBackupFlagA = 532;
constexpr int kBackupArgument = 536, kBackupFamily = 540, kBackupDevice = 565;
constexpr int kBackupAttachPoint = 693, kBackupJobText = 821;
constexpr int kBackupSpanAmount = 1848, kBackupSpanUnit = 1852;
constexpr int kBackupEncryptionGiven = 1856, kBackupForceEncryption = 1857;
constexpr int kBackupEncryption = 1860;
// 3 create restore job
constexpr int kRestoreDevice = 513, kRestoreJobText = 641;
constexpr int kRestoreSpanAmount = 1668, kRestoreSpanUnit = 1672;
// 6 job state reply
constexpr int kStateState = 0, kStateWord = 4, kStateFailure = 8, kStateText = 12;
// 7 end job
constexpr int kEndValues = 176;
// 8 insert piece
constexpr int kInsertUuid = 513, kInsertFirstOid = 532;
// 10 query catalog, 12 section query
constexpr int kQueryExplode = 516, kQueryRecall = 520, kSectionNumber = 516;
// 11 piece reply
constexpr int kPieceId = 0, kPieceDatabaseName = 4, kPieceDatabaseNameSize = 12;
constexpr int kPieceDatabaseId = 16, kPieceFlagB = 20, kPieceFlagA = 24;
constexpr int kPieceIdentifier = 28, kPieceUuid = 44, kPieceFirstOid = 60, kPieceSections = 64;
// 13 section reply
constexpr int kSectionWords = 0, kSectionText1 = 32, kSectionText2 = 64;
constexpr int kSectionValue16 = 96, kSectionValues = 100;

} // namespace kd::qsp

#endif
