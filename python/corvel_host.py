"""A small Python host for the scripting-host C ABI of libCorvelAutomation.so.

    host = Host("/path/to/program/folder")
    comm = host.create("Talvix.CommZ3R")
    status, out = comm.call("TESTCMD", "RDELEM", "0032000100000001", "", "", "", False,
                            by_ref=(2, 3, 4))
"""
import ctypes
import os

VT_EMPTY, VT_I2, VT_I4, VT_R4, VT_R8, VT_TEXT, VT_OBJECT, VT_MISSING, VT_BOOL = 0, 2, 3, 4, 5, 8, 9, 10, 11


class AutomationError(Exception):
    def __init__(self, number, description):
        super().__init__(f"automation error {number}: {description}")
        self.number = number
        self.description = description


class Host:
    def __init__(self, program_folder):
        self.folder = os.path.abspath(program_folder)
        lib = ctypes.CDLL(os.path.join(self.folder, "libCorvelAutomation.so"))
        vp = ctypes.c_void_p
        lib.AutoCreateObject.argtypes = [ctypes.c_char_p, ctypes.POINTER(vp)]
        lib.AutoCreateObject.restype = ctypes.c_int32
        lib.AutoInvoke.argtypes = [vp, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(vp),
                                   ctypes.POINTER(ctypes.c_int32), vp]
        lib.AutoInvoke.restype = ctypes.c_int32
        lib.AutoLastError.restype = ctypes.c_char_p
        lib.AutoRelease.argtypes = [vp]
        lib.AutoVariantNew.restype = vp
        lib.AutoVariantFree.argtypes = [vp]
        lib.AutoVariantSetText.argtypes = [vp, ctypes.c_char_p]
        lib.AutoVariantSetInt.argtypes = [vp, ctypes.c_int32, ctypes.c_int32]
        lib.AutoVariantSetReal.argtypes = [vp, ctypes.c_int32, ctypes.c_double]
        lib.AutoVariantType.argtypes = [vp]
        lib.AutoVariantType.restype = ctypes.c_int32
        lib.AutoVariantText.argtypes = [vp]
        lib.AutoVariantText.restype = ctypes.c_char_p
        lib.AutoVariantInt.argtypes = [vp]
        lib.AutoVariantInt.restype = ctypes.c_int32
        self.lib = lib

    def error(self, number):
        return AutomationError(number, self.lib.AutoLastError().decode("latin-1"))

    def create(self, prog_id):
        out = ctypes.c_void_p()
        rc = self.lib.AutoCreateObject(prog_id.encode("latin-1"), ctypes.byref(out))
        if rc != 0:
            raise self.error(rc)
        return AutoObject(self, out)

    # Python values become variants: bool -> boolean, int -> 32-bit (or the
    # (vt, value) pair to choose), float -> double, str -> text, None -> missing.
    def to_variant(self, value):
        if value is None:
            return None
        v = self.lib.AutoVariantNew()
        if isinstance(value, tuple):
            vt, x = value
            if vt not in (VT_R4, VT_R8) and not -2**31 <= x < 2**31:
                self.lib.AutoVariantFree(v)
                raise AutomationError(6, "Overflow")  # would wrap on its way in
            rc = (self.lib.AutoVariantSetReal(v, vt, x) if vt in (VT_R4, VT_R8)
                  else self.lib.AutoVariantSetInt(v, vt, x))
        elif isinstance(value, bool):
            rc = self.lib.AutoVariantSetInt(v, VT_BOOL, -1 if value else 0)
        elif isinstance(value, int) and -2**31 <= value < 2**31:
            rc = self.lib.AutoVariantSetInt(v, VT_I4, value)
        elif isinstance(value, int):
            # Too big for 32 bits: a double, as the language makes of such a
            # number, so that the member's own conversion judges it.
            rc = self.lib.AutoVariantSetReal(v, VT_R8, float(value))
        elif isinstance(value, float):
            rc = self.lib.AutoVariantSetReal(v, VT_R8, value)
        else:
            rc = self.lib.AutoVariantSetText(v, str(value).encode("latin-1"))
        if rc != 0:
            self.lib.AutoVariantFree(v)
            raise self.error(rc)
        return v

    def from_variant(self, v):
        vt = self.lib.AutoVariantType(v)
        if vt == VT_EMPTY:
            return None
        if vt in (VT_I2, VT_I4):
            return self.lib.AutoVariantInt(v)
        if vt == VT_BOOL:
            return self.lib.AutoVariantInt(v) != 0
        if vt in (VT_R4, VT_R8):
            return float(self.lib.AutoVariantText(v).decode("latin-1"))
        text = self.lib.AutoVariantText(v)
        return None if text is None else text.decode("latin-1")


class AutoObject:
    def __init__(self, host, handle):
        self.host = host
        self.handle = handle

    def call(self, member, *args, by_ref=()):
        """Calls a member; returns the result, or (result, [by-ref values]) when by_ref is given."""
        host, lib = self.host, self.host.lib
        variants = [host.to_variant(a) for a in args]
        argv = (ctypes.c_void_p * max(1, len(args)))(*variants)
        refs = (ctypes.c_int32 * max(1, len(args)))(*[1 if i in by_ref else 0 for i in range(len(args))])
        result = lib.AutoVariantNew()
        try:
            rc = lib.AutoInvoke(self.handle, member.encode("latin-1"), len(args), argv, refs, result)
            if rc != 0:
                raise host.error(rc)
            value = host.from_variant(result)
            if not by_ref:
                return value
            return value, [host.from_variant(variants[i]) for i in by_ref]
        finally:
            lib.AutoVariantFree(result)
            for v in variants:
                if v is not None:
                    lib.AutoVariantFree(v)

    def release(self):
        if self.handle:
            self.host.lib.AutoRelease(self.handle)
            self.handle = None

    def __del__(self):
        try:
            self.release()
        except Exception:
            pass
