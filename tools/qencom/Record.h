// The prefix record and the names it carries: the file layer's own (src/files/Record.h).
#pragma once

#include "files/Record.h"

namespace qencom::host {
using files::BaseName;
using files::BlocksFor;
using files::BuildRecord;
using files::FileRecord;
using files::kKindRequest;
using files::kKindSend;
using files::kMaxBlockCount;
using files::kMaxFileSize;
using files::kNameSize;
using files::kRecordBlockSize;
using files::kSendFileId;
using files::NameForRecord;
using files::NamesForBatch;
using files::FieldsOf;
using files::ParseRecord;
using files::RecordBytes;
using files::RecordFields;
using files::SafeFileName;
}  // namespace qencom::host
