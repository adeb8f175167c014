#pragma once
// The site's content as the prompts need it: catalogues with their channel, channels with
// their parsed field set, and documents with their catalogue and add-on row. Catalogues and
// channels are kept in the record cache for 30 minutes; a cached record is shared by every
// caller and never changed after it is stored.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "orm/session.hpp"

namespace models {

// The document that matches, with its catalogue (from the cache), its add-on row and its
// address. An add-on row that cannot be read leaves Addon empty and is no error.
common::Result<Archives> ArchivesGetOne(const orm::Cond& cond);

// The catalogue with that id, with its channel, from the cache or read and then cached.
common::Result<std::shared_ptr<const Arctype>> ArctypeGetOneByID(std::int64_t id);
// The first catalogue that matches, with its channel; a channel that cannot be read fails
// the read.
common::Result<Arctype> ArctypeGetOne(const orm::Cond& cond);
// Every catalogue that matches, in the database's order, each with its channel where the
// channel could be read.
common::Result<std::vector<Arctype>> ArctypeGetAll(const orm::Cond& cond);

// The channel with that id, with its fields, from the cache or read and then cached.
common::Result<std::shared_ptr<const Channeltype>> ChanneltypeGetOneByID(std::int64_t id);
// The first channel that matches, with its field set parsed; a field set that does not
// parse fails the read.
common::Result<Channeltype> ChanneltypeGetOne(const orm::Cond& cond);

// The fields of a field set «<field:name attributes…>inner</field:name>», in tag order.
common::Result<std::vector<Field>> parseFieldSet(std::string_view text);

}  // namespace models
