import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The console is served at the origin root by the engine and from the
// embedded tree of both programs, so every reference is absolute.
// Chunks: the library modules, one icon module, the widget kit, the entry,
// one module per page, and one per message bundle.
const groups = [
  { name: 'icons', test: /node_modules[\\/]lucide-vue-next[\\/]/, priority: 30 },
  { name: 'qrcode', test: /node_modules[\\/](qrcode|dijkstrajs|pngjs|encode-utf8)[\\/]/, priority: 30 },
  // The libraries in a few modules of similar size rather than one, so the
  // browser parses them side by side while they load; the framework's core
  // is the one the others import.
  { name: 'vendor-i18n', test: /node_modules[\\/](vue-i18n|@intlify)[\\/]/, priority: 25 },
  { name: 'vendor-router', test: /node_modules[\\/](vue-router|pinia)[\\/]/, priority: 25 },
  { name: 'vendor-merge', test: /node_modules[\\/](tailwind-merge|clsx)[\\/]/, priority: 25 },
  { name: 'vendor-toast', test: /node_modules[\\/]vue-sonner[\\/]/, priority: 25 },
  { name: 'vendor', test: /node_modules[\\/]/, priority: 20 },
  // The kit, with the small helpers it shares with the entry, the pages and
  // the bundles (the request helper, the windowed rows of its table): it is
  // preloaded, so they cost no extra round trip.
  { name: 'ui-kit', test: /[\\/]src[\\/](components[\\/]ui[\\/]|lib[\\/](storage\.ts|api\.ts|absent-routes\.json)|composables[\\/]useWindowedRows\.ts|i18n[\\/]groups\.ts)/, priority: 10 },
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
  plugins: [vue(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 800,
    rolldownOptions: {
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
    // A loaded 2-core machine transforms the first component slowly.
    testTimeout: 20000,
  },
}) as any)
