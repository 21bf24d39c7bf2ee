#!/usr/bin/env python3
"""The tests of aml.py, the assembler of the lab's test tables. They need no guest: CTest runs
them once, on the host, as aml_test with the label "integration" (make integration), beside the
guest suites of this directory (test_*.py, once per kernel).

Run alone: python3 tests/lab/aml_test.py -v
"""

import unittest

import aml


class AmlEncoding(unittest.TestCase):
    """The assembler against encodings worked out by hand from the language's grammar."""

    def test_encodings(self):
        cases = [
            (aml.pkg_length(0), '01'),
            (aml.pkg_length(62), '3f'),  # 63 with itself: the largest 1-byte length
            (aml.pkg_length(63), '4104'),
            (aml.pkg_length(4093), '4fff'),
            (aml.pkg_length(4094), '810001'),
            (aml.pkg_length((1 << 20) - 4), '8fffff'),
            (aml.pkg_length((1 << 20) - 3), 'c1000001'),
            (aml.name_string('FOO'), b'FOO_'.hex()),
            (aml.name_string('\\_SB.PCI0'), '5c2e' + b'_SB_PCI0'.hex()),
            (aml.name_string('^^AB'), '5e5e' + b'AB__'.hex()),
            (aml.name_string('A.B.C'), '2f03' + b'A___B___C___'.hex()),
            (aml.name_string(''), '00'),
            (aml.name_string('\\'), '5c00'),
            (aml.integer(0), '00'),
            (aml.integer(1), '01'),
            (aml.integer(2), '0a02'),
            (aml.integer(0x100), '0b0001'),
            (aml.integer(0x10000), '0c00000100'),
            (aml.integer(1 << 32), '0e0000000001000000'),
            (aml.name('_HID', aml.string('PNP0C14')), '08' + b'_HID\x0dPNP0C14\0'.hex()),
            (aml.method('M', args=2, serialized=True, sync_level=1), '1406' + b'M___'.hex() + '1a'),
            (aml.if_(aml.lequal(aml.local(0), 1), aml.store(aml.arg(0), 'X')),
             'a00a' + '936001' + '7068' + b'X___'.hex()),
            (aml.else_(aml.return_(aml.lnot('X'))), 'a107' + 'a492' + b'X___'.hex()),
            (aml.buffer(b'\x01\x02'), '11050a020102'),
            (aml.package(1, 'X', aml.string('a')), '120a03' + '01' + b'X___'.hex() + '0d6100'),
            (aml.load('TB', aml.local(1)), '5b20' + b'TB__'.hex() + '61'),
            (aml.scope('\\', aml.device('D')), '100a' + '5c00' + '5b8205' + b'D___'.hex()),
        ]
        for encoded, expected in cases:
            with self.subTest(expected):
                self.assertEqual(expected, encoded.hex())

    def test_bad_input_is_refused(self):
        cases = [
            (aml.pkg_length, (1 << 28) - 4),
            (aml.name_string, 'foo'),
            (aml.name_string, 'TOOLONG'),
            (aml.name_string, '1ABC'),
            (aml.name_string, 'A..B'),
            (aml.integer, -1),
            (aml.integer, 1 << 64),
            (aml.string, 'a\0b'),
            (aml.local, 8),
            (aml.arg, 7),
        ]
        for function, value in cases:
            with self.subTest(function=function.__name__, value=value), \
                    self.assertRaises(ValueError):
                function(value)
        with self.assertRaises(TypeError):
            aml.operand(True)

    def test_table_has_its_length_and_checksum(self):
        table = aml.ssdt(aml.name('X', 1), oem_table=b'CHECKSUM')
        self.assertEqual((b'SSDT', 36 + 6, 0),
                         (table[:4], int.from_bytes(table[4:8], 'little'), sum(table) % 256))
        self.assertEqual(b'\x08X___\x01', table[36:])


if __name__ == '__main__':
    unittest.main()
