// Tailwind configuration of the page's stylesheet. The build scans every
// page script and the markup; class names are always written whole in the
// sources. The safelist holds the few classes chosen from data at run time.
const path = require('path');

module.exports = {
  content: [path.join(__dirname, 'index.html'), path.join(__dirname, 'src/**/*.js')],
  darkMode: ['selector', '.design-dark'],
  safelist: [
    // Grid spans picked by the published configuration's "columns" rule.
    'col-span-1', 'col-span-2', 'col-span-3', 'col-span-4', 'col-span-5', 'col-span-6',
    'col-span-7', 'col-span-8', 'col-span-9', 'col-span-10', 'col-span-11', 'col-span-12',
  ],
  theme: {
    extend: {
      colors: {
        ink: { 800: '#161d2f', 900: '#0d1220', 950: '#070a13' },
      },
      fontFamily: {
        sans: ['"Noto Sans CJK SC"', '"WenQuanYi Micro Hei"', 'system-ui', 'sans-serif'],
      },
    },
  },
};
