# sorvane, quiddle, bramlet: the coded output made readable by cat -v, which
# shows the delimiter 0x7F as ^? and a high byte as M- and the byte less 0x80.
show 'sorvane < sample.sjis | cat -v'
show 'quiddle < sample.big5 | cat -v'
# bramlet codes no two-byte characters: only the entities change.
show 'bramlet < sample.sjis | cat -v'
# Byte for byte: one entity, and one Shift_JIS character (0x88 0x9F).
show 'printf "&C1-4e2d;\210\237" | sorvane | od -An -c | tail -n +3'
# An entity cut off by the end of input is copied as it stands.
show 'printf "&C1-4E" | bramlet; echo'
