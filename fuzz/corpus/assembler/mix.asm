        .model small
        .186
        .data
v  db 1, 2 dup (3), "ab"
w  dw v, seg v, 3 dup (?)
d  dd w
k  equ 5*3+(2 shl 1)
n = k mod 4
        .code
start:  mov ax, es:[bx+si+k]
        jmp short start
        call far ptr start
        rep movsb
        push 5
        shl word ptr [bp-2*3], 3
        lea si, v[bx]
p  proc far
        ret 4
p  endp
        public p
        extrn q:near, r:word
        call q
        mov ax, r
        end start
