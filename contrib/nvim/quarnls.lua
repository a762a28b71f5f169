-- PL/0 in Neovim through quarnls, with Neovim's own language client.
-- Put this file in ~/.config/nvim/plugin/ (or its lines into init.lua);
-- quarnls must be on the PATH (make install puts it there).
vim.cmd('autocmd BufRead,BufNewFile *.pl0 setfiletype pl0')

vim.api.nvim_create_autocmd('FileType', {
  pattern = 'pl0',
  callback = function(args)
    local config = { name = 'quarnls', cmd = { 'quarnls' }, root_dir = vim.fn.getcwd() }
    if vim.lsp.start then
      vim.lsp.start(config)  -- Neovim 0.8 and later: one server for all PL/0 buffers
    else
      -- Neovim 0.7: start the server once, attach every PL/0 buffer to it.
      if not _G.quarnls_client or vim.lsp.client_is_stopped(_G.quarnls_client) then
        _G.quarnls_client = vim.lsp.start_client(config)
      end
      vim.lsp.buf_attach_client(args.buf, _G.quarnls_client)
    end
  end,
})
