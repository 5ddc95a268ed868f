import { CheckAuthentication } from './App';

export async function auth(): Promise<{ authenticated: boolean }> {
  try {
    return { authenticated: !!(await CheckAuthentication()) };
  } catch (e) {
    console.error('Error during authentication:', e);
    return { authenticated: false };
  }
}
