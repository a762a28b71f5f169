; Our DOS implementation of the OS/2 1.x functions DosWrite, DosRead and
; DosExit over the DOS services (interrupt 21h), and the start-up that does
; what the OS/2 loader does before a program runs: DS holds DGROUP. tlink
; links this library into the DOS half of a bound program, where the OS/2
; half imports the same functions from DOSCALLS.
;
; The three functions are far procedures with the pascal convention: the
; caller pushes the arguments left to right, the callee removes them.  After
; "push bp / mov bp, sp" the last argument is at [bp+6].
;
; The start-up gets control because this module carries a start address:
; tlink makes it the entry of the DOS half and defines MAINSTART as the
; start address of the program's own object, where the start-up jumps.
        .model  small
        .data
        .code
        public  DOSWRITE
        public  DOSREAD
        public  DOSEXIT
        extrn   MAINSTART:far
;
os2start:
        mov     ax, @data
        mov     ds, ax
        jmp     far ptr MAINSTART
;
; DosWrite(handle, buffer (far), count, written (far)): AX = 0, or the DOS
; error code with 0 bytes written. DosRead(handle, buffer (far), count,
; read (far)) the same; both are DOS function AH on the handle, one body.
;   [bp+16] handle, [bp+14]:[bp+12] buffer, [bp+10] count,
;   [bp+8]:[bp+6] where the count moved goes
DOSWRITE proc   far
        mov     ah, 40h
        jmp     handleio
DOSWRITE endp
;
DOSREAD proc    far
        mov     ah, 3Fh
handleio:
        push    bp
        mov     bp, sp
        push    bx
        push    cx
        push    dx
        push    ds
        mov     bx, [bp+16]
        mov     cx, [bp+10]
        mov     dx, [bp+14]
        mov     ds, dx
        mov     dx, [bp+12]
        int     21h
        jc      iofail
        mov     dx, [bp+8]
        mov     ds, dx
        mov     bx, [bp+6]
        mov     [bx], ax
        mov     ax, 0
        jmp     iodone
iofail:
        mov     dx, [bp+8]
        mov     ds, dx
        mov     bx, [bp+6]
        mov     word ptr [bx], 0
iodone:
        pop     ds
        pop     dx
        pop     cx
        pop     bx
        pop     bp
        retf    12
DOSREAD endp
;
; DosExit(action, result): ends the process with the result code as its
; exit status; the action (thread or process) makes no difference under DOS.
;   [bp+8] action, [bp+6] result
DOSEXIT proc    far
        push    bp
        mov     bp, sp
        mov     al, [bp+6]
        mov     ah, 4Ch
        int     21h
        pop     bp
        retf    4
DOSEXIT endp
;
        end     os2start
