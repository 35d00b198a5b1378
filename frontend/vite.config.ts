import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import type { Plugin } from 'vite'
import { FRAME_ID, frameMarkup, showFrame, startFrameRequests } from './src/layouts/frame'
import { TITLES } from './src/i18n/titles'

// The shell's frame as static markup in the page (see src/layouts/frame.ts):
// its requests start in the head, before the style sheets; the markup and
// the script that shows it go just before the app's mount point. In the
// build, that script also starts the entry once the frame has painted (or
// is left out), so the modules' first run never holds the frame's paint
// back, and their preloads once the frame has been laid out.
function shellFrame(): Plugin {
  return {
    name: 'shell-frame',
    transformIndexHtml: {
      order: 'post',
      async handler(html, ctx) {
        const { html: markup, data } = await frameMarkup(TITLES)
        let entry: string | null = null
        const preloads: string[] = []
        if (ctx.bundle) {
          const tag = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/
          const m = tag.exec(html)
          if (!m) throw new Error('shell-frame: no entry script in index.html')
          entry = m[1]
          html = html.replace(tag, '')
          // The modules' preloads are started by the frame's script, once the
          // frame has been laid out (or is left out): fetched from the start,
          // they hold back the style sheet and the identity the frame waits
          // for, and their compiling its layout.
          const preload = /\s*<link rel="modulepreload" crossorigin href="([^"]+)">/g
          for (const p of html.matchAll(preload)) preloads.push(p[1])
          html = html.replace(preload, '')
          // The entry itself comes beside the library, not only once the frame
          // has painted and starts it (no other chunk names it when none of
          // the first load's modules imports from it).
          if (!preloads.includes(entry)) preloads.unshift(entry)
        }
        const requests = `<script>(${startFrameRequests.toString()})()</script>`
        const show = `<script>(${showFrame.toString()})(${JSON.stringify(data)}, ${JSON.stringify(FRAME_ID)}, ${JSON.stringify(entry)}, ${JSON.stringify(preloads)})</script>`
        return html
          .replace('<!-- frame-requests -->', requests)
          .replace('<div id="app"></div>', `${markup}${show}<div id="app"></div>`)
      },
    },
  }
}

// Chunks: the entry; one module with the libraries, the widget kit and the
// helpers that the first page needs, so the first load fetches a few files
// side by side rather than a dozen; one module per page, one per message
// bundle, and the libraries only some pages use.
const groups = [
  { name: 'qrcode', test: /node_modules[\\/](qrcode|dijkstrajs|pngjs|encode-utf8)[\\/]/, priority: 30 },
  // The kit's forms, dialogs and big lists: every page but the first one
  // shown (the overview) builds on them, so they come with the second.
  {
    name: 'kit',
    test: /[\\/]src[\\/](components[\\/]ui[\\/](UiAppIcon|UiCheckbox|UiDialog|UiDropzone|UiField|UiInput|UiRadioGroup|UiSection|UiSwitch|UiDataTable|UiListToolbar|UiRowMenu|UiSearchField|UiTruncate|UiTabs|UiTextarea|UiErrorDetailsHost|formErrors)\.|composables[\\/]useWindowedRows\.ts)/,
    priority: 25,
  },
  // The kit, with the small helpers it shares with the entry, the pages and
  // the bundles (the request helper, the windowed rows of its table, the
  // wording of failures and the message library it words them with: the kit
  // imports those, so they must not sit in a chunk that imports the kit).
  {
    name: 'vendor',
    test: /node_modules[\\/]|[\\/]src[\\/](components[\\/]ui[\\/]|lib[\\/](storage\.ts|api\.ts|absent-routes\.json|errors\.ts)|composables[\\/]useWindowedRows\.ts|i18n[\\/](groups|index|compile|titles)\.ts)/,
    priority: 20,
  },
  { name: 'en', test: /[\\/]src[\\/]i18n[\\/]en[\\/]/, priority: 10 },
  { name: 'zh-CN', test: /[\\/]src[\\/]i18n[\\/]zh-CN[\\/]/, priority: 10 },
]

export default defineConfig(({ mode }) => ({
  base: '/',
  define: {
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    // The console compiles its messages itself (src/i18n/compile.ts), so the
    // build leaves the library's compiler out; the unit tests keep it, to
    // compare the two.
    __INTLIFY_DROP_MESSAGE_COMPILER__: mode !== 'test',
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_OPTIONS_API__: false,
  },
  plugins: [vue(), tailwindcss(), shellFrame()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // One style sheet: the pages add a few hundred bytes to it, and the first
    // load fetches one file less before it can paint.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 800,
    rolldownOptions: {
      // The kit's modules do nothing when imported but define (its style
      // sheet comes with the barrel): the barrel that names them all then
      // pulls in only what a chunk uses, and the first page never waits for
      // the forms and dialogs of the others.
      treeshake: {
        moduleSideEffects: (id: string) =>
          !/[\\/]src[\\/](components[\\/]ui[\\/](?!index\.)\w+\.(vue|ts)|composables[\\/]useWindowedRows\.ts)$/.test(id),
      },
      output: {
        codeSplitting: { groups, includeDependenciesRecursively: false },
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    // Worker threads, not processes: each test file still gets a fresh
    // module graph and page, without a process start and IPC per file.
    pool: 'threads',
    // A loaded 2-core machine transforms the first component slowly.
    testTimeout: 20000,
  },
}) as any)
