// Build settings of the deployment (the desktop program's DefaultConfigServer is the same text).
export const product = {
  name: 'Lumarest',
  domain: import.meta.env.VITE_LM_DOMAIN ?? 'lumarest.net',
  defaultConfigServer: import.meta.env.VITE_LM_CONFIG_SERVER ?? 'https://app.lumarest.net',
  website: 'https://lumarest.net',
  help: 'https://lumarest.net/help',
  signUp: 'https://app.lumarest.net/signup',
  resetPassword: 'https://app.lumarest.net/reset-password',
  support: 'support@lumarest.net',
  supportURL: 'https://lumarest.net/support',
};
