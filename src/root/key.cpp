/*
 * Decodes one key record from a shared cursor, reading each field in its stored order, so a field
 * skipped or moved would shift all that follow.
 */
#include "root/key.hpp"

namespace tl_root::key {

error::Result<Key> Key::read(RBuffer& b, bool is_large) {
  Key k;
  TL_ROOT_ASSIGN(k.nbytes, b.read_u32());
  TL_ROOT_ASSIGN(k.version, b.read_u16());
  TL_ROOT_ASSIGN(k.objlen, b.read_u32());
  TL_ROOT_ASSIGN(k.datime, b.read_u32());
  TL_ROOT_ASSIGN(k.keylen, b.read_u16());
  TL_ROOT_ASSIGN(k.cycle, b.read_u16());
  // The version picks the width: 1004 takes 16 bytes for both offsets, 4 in a small file takes 8.
  if (is_large || k.version > 1000) {
    TL_ROOT_ASSIGN(k.seek_key, b.read_u64());
    TL_ROOT_ASSIGN(k.seek_pdir, b.read_u64());
  } else {
    TL_ROOT_ASSIGN(k.seek_key, b.read_u32());
    TL_ROOT_ASSIGN(k.seek_pdir, b.read_u32());
  }
  TL_ROOT_ASSIGN(k.class_name, b.read_string());
  TL_ROOT_ASSIGN(k.name, b.read_string());
  TL_ROOT_ASSIGN(k.title, b.read_string());
  return k;
}

}  // namespace tl_root::key
